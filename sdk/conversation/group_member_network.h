#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/net/api_manager.h"

namespace im_proto {
class Request;
class Response;
class BatchGetConversationParticipantsReadIndexRequestBody;
}  // namespace im_proto

namespace wevra {

// Builds and sends the member service's server requests; reads no answer body and touches no store. Holds
// only the API client it was given.
class GroupMemberNetwork {
 public:
  using StringMap = std::map<std::string, std::string>;

  explicit GroupMemberNetwork(std::shared_ptr<ApiManager> api);

  // 605, one blocking HTTP exchange; a transport failure or a non-zero status is an error.
  [[nodiscard]] Tavrin::Result<im_proto::Response> getParticipantsList(int32_t inboxType, const std::string& convId,
                                                                       int64_t shortId, int32_t convType,
                                                                       int64_t cursor, int32_t limit);
  // 650, long connection first, then HTTP.
  void addParticipants(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                       const std::vector<int64_t>& userIds, const StringMap& bizExt, const ApiCallback& callback);
  // 651, one blocking HTTP exchange.
  [[nodiscard]] Tavrin::Result<im_proto::Response> removeParticipants(int32_t inboxType, const std::string& convId,
                                                                      int64_t shortId, int32_t convType,
                                                                      const std::vector<int64_t>& userIds,
                                                                      std::shared_ptr<StringMap> bizExt);
  // 655, one blocking HTTP exchange. Offered for completeness; nothing calls it.
  [[nodiscard]] Tavrin::Result<im_proto::Response> updateParticipants(int32_t inboxType, const std::string& convId,
                                                                      int64_t shortId, int32_t convType,
                                                                      std::shared_ptr<std::string> userId,
                                                                      std::shared_ptr<int32_t> role,
                                                                      std::shared_ptr<std::string> alias,
                                                                      std::shared_ptr<StringMap> bizExt);
  // 2000 and 2001, long connection first, then HTTP.
  void fetchReadIndex(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                      const ApiCallback& callback);
  void fetchMinIndex(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                     const ApiCallback& callback);
  // 2038, asynchronous HTTP only. The body passes to the request.
  void batchFetchReadIndex(int32_t inboxType,
                           std::unique_ptr<im_proto::BatchGetConversationParticipantsReadIndexRequestBody> body,
                           const ApiCallback& callback);

 private:
  Tavrin::Result<im_proto::Response> sendSync_(im_proto::Request& req);
  // Over the long connection first (three attempts), then HTTP.
  void sendWsFirst_(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback);

  std::shared_ptr<ApiManager> api_;
};

}  // namespace wevra
