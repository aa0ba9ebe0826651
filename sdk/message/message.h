#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "im_api.pb.h"
#include "sdk/core/base_class.h"
#include "sdk/core/request_records.h"
#include "sdk/model/message.h"

namespace wevra {

class OperateManager;

// The host's operations on existing messages: history pages with server back-fill, recall, delete, property
// and local-ext changes, the send-failed mark and the diagnostic history download. No state of its own.
class MessageManager : public IWithContext {
 public:
  // Upper bound of server pages one history read may pull; a host page needs one or two.
  static constexpr int kMaxServerRounds = 100;
  static constexpr int kMockConversationCount = 200;
  static constexpr int kMockPageSize = 50;
  // Upper bound of server pages the download pulls for one conversation: 500,000 messages.
  static constexpr int kMockMaxRounds = 10000;

  explicit MessageManager(CoreCtx* ctx);
  ~MessageManager() override = default;

  void getMessageList(std::string convId, SafeSerializedI64 cursor, int limit, bool older,
                      std::vector<std::shared_ptr<MessageObj>>& out, bool& hasMore, bool inclusive);
  // One server page stored as pulled, as one store unit; false when the server gave no usable answer or the
  // stores refused the page. `cursor` moves to the page's next cursor.
  bool getMsgsFromServerSync(const std::string& convId, SafeSerializedI64& cursor, int limit,
                             im_proto::MessageDirection direction, bool& hasMore);
  void getMsgsFrom301(const std::string& convId, int64_t cursor, int limit, bool older, bool notify);
  void recallMessage(int64_t reqId, std::string convId, std::string clientMsgId);
  Tavrin::Result<void> deleteMessageWithClientId(int64_t reqId, const std::string& convId,
                                                 const std::string& clientMsgId);
  Tavrin::Result<int> modifyMessageProperty(const std::string& convId, const std::string& clientMsgId,
                                            const std::vector<PropertyContent>& changes);
  void mergeMessageProperty(const std::shared_ptr<Message>& msg, const std::vector<PropertyContent>& changes);
  void modifyMessagePropertyStatus(const std::shared_ptr<Message>& msg, const std::vector<PropertyContent>& changes,
                                   int32_t status);
  Tavrin::Result<void> deleteLocalMessageWithClientId(const std::string& convId, const std::string& clientMsgId);
  Tavrin::Result<int> modifyMessageLocalExt(const std::string& convId, const std::string& clientMsgId,
                                            const std::shared_ptr<std::map<std::string, std::string>>& ext);
  void markMessageSendFailed(const std::string& convId, const std::string& clientMsgId);
  void getAllMsgsForMock();

 private:
  // The stores answer only after their start-up succeeded; before, every record counts as missing.
  bool storeReady_() const;
  // False when the server gave no usable answer or the stores did not keep the page: then `cursor` stays,
  // `hasMore` is false, and the page comes again with the next read.
  bool pullPage_(const std::string& convId, SafeSerializedI64& cursor, int limit, im_proto::MessageDirection direction,
                 bool& hasMore, bool notify);
  // The page as one store unit: its commands count as applied only once it is kept, so a refused one applies
  // when it comes again.
  bool storeHistoryPage_(int32_t inbox, const std::vector<std::shared_ptr<MessageObj>>& page, bool notify);
  // Lets `change` alter the message as stored now and saves it with its notifications; false, saving and
  // raising nothing, when the message is no longer stored.
  bool saveStoredCopy_(OperateManager& op, const std::string& convId, const std::string& clientMsgId,
                       const std::function<void(const std::shared_ptr<MessageObj>&)>& change);
  void handleRecallAnswer_(int64_t reqId, const std::string& convId, const std::string& clientMsgId,
                           const std::shared_ptr<im_proto::Response>& resp);
};

}  // namespace wevra
