#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/base_class.h"
#include "sdk/core/web_hosts.h"
#include "sdk/storage/storage_hooks.h"

namespace im_proto {
class Response;
}  // namespace im_proto

namespace wevra {

class Conversation;
class MessageObj;

// Keeps the user's read state of conversations in step with the servers. On success a mark writes
// nothing: the stored read state moves only when the server's own mark-read notice comes back through the
// message flow or a pull. It keeps no state of its own; every service it needs it finds at each use.
class MarkReadManager : public IWithContext,
                        public IStoragePropertyRead,
                        public std::enable_shared_from_this<MarkReadManager> {
 public:
  static constexpr const char* kLastReadBadgeCountMonitorKey = "kLastReadBadgeCountMonitorTS";
  static constexpr int64_t kReadBadgeMonitorIntervalSeconds = 86400;
  // The audit compares the first screens of the main list, in requests of at most this many.
  static constexpr int32_t kReadBadgeMonitorConvCount = 50;
  static constexpr size_t kReadBadgeMonitorBatchSize = 20;

  explicit MarkReadManager(CoreCtx* ctx);
  ~MarkReadManager() override = default;

  // Tells the server the user has read the conversation up to the given message (command 2002). When the
  // server refuses and the local data shows the user really read up to the newest message, the read state
  // is written locally, so the badge goes all the same, and "mark_read_abnormal" is reported.
  void mark(const std::string& conversationId, int64_t serverId, int64_t readIndex, int64_t readIndexV2);
  // Marks the conversation's newest reaction read locally and tells the web API; returns at once.
  void markPropertyRead(const std::string& conversationId, int64_t shortId) override;
  // The daily audit of read badge counts against the server (command 610); blocks for its requests.
  void readBadgeCountMonitor();

  // The reaction mark-read call for a short id: URL and headers as sent (the query map is appended by the
  // HTTP client).
  static std::string propertyReadUrl(const std::string& webApiHost, int64_t shortId);
  static std::map<std::string, std::string> propertyReadHeaders(const std::map<std::string, std::string>& optionHeaders,
                                                                const std::string& webSiteHost);
  // The bodies of the two monitoring events.
  static std::string markReadAbnormalBody(int32_t statusCode, const std::string& errorDesc);
  static std::string abnormalReadBadgeCountBody(const std::vector<std::string>& abnormalIds);

 private:
  // The answer of a mark, on the thread that delivers it.
  void onMarkAnswer_(const std::string& conversationId, int64_t serverId, int64_t readIndex, int64_t readIndexV2,
                     int32_t badgeCount, const std::shared_ptr<im_proto::Response>& response);
  // The local write of a refused mark, on the misc pool.
  void markFallback_(const std::string& conversationId, int64_t readIndex, int32_t statusCode,
                     const std::string& errorDesc);
  bool live_() const;

  const WebHosts webHosts_;
};

}  // namespace wevra
