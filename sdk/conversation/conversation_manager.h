#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/core/base_class.h"
#include "sdk/core/request_records.h"
#include "sdk/message/message_hooks.h"
#include "sdk/storage/storage_hooks.h"

namespace im_proto {
class Response;
}  // namespace im_proto

namespace wevra {

class Conversation;

// The conversation operations that need the server: create, delete, leave, stick on top, mute and the
// fetch of a conversation's server record, merged into the local store. It also keeps two in-memory sets
// other services consult: the conversations whose record is being fetched (so a second fetch of the same
// one is skipped) and the conversations the server has no older history for.
//
// It owns no thread: create, delete, leave and the blocking refresh run on the caller's pool thread; the
// answer of the asynchronous refresh is handled on the receive-message pool.
class ConversationManager : public IWithContext,
                            public IMessageConversationSource,
                            public IStorageHistoryFlag,
                            public std::enable_shared_from_this<ConversationManager> {
 public:
  // Text of the local notice a freshly created fan group gets once.
  static constexpr const char* kLocalNoticeContent = "{\"nolType\":700,\"tips\":\"邀请粉丝加入，可以让群氛围更好\"}";
  // A group counts as fresh for the notice until this age (seconds).
  static constexpr int64_t kLocalNoticeMaxAgeSec = 3599;

  explicit ConversationManager(CoreCtx* ctx);
  ~ConversationManager() override = default;

  // Creates the conversation on the server (609), stores it, then fetches its full record (608) and stores
  // that too. `detail` receives the creation answer as JSON once there is one. Blocks for both exchanges.
  [[nodiscard]] Tavrin::Result<std::shared_ptr<Conversation>> createConvAsync(
      const std::vector<int64_t>& participants, int32_t inboxType, int32_t convType,
      const std::shared_ptr<bool>& persistent, const std::shared_ptr<std::string>& name,
      const std::shared_ptr<std::string>& avatarUrl, const std::shared_ptr<std::string>& description,
      const std::shared_ptr<StringMap>& bizExt, std::string& detail);
  // True when the server accepted the delete (603) and the conversation was deleted locally. On false,
  // `error` (when given) says why; nothing changed locally.
  bool deleteAsync(const std::string& conversationId, std::string* error = nullptr);
  // Leaves the group (652), then deletes it on the server and locally; the local delete happens even when
  // the server delete fails.
  [[nodiscard]] Tavrin::Result<void> leaveAsync(const std::string& conversationId);
  // Both post the request (921) to the misc pool and return at once; the answer is not examined. The stored
  // setting changes only when the server's setting change arrives through the message flow.
  void setConversationStickOnTop(const std::string& conversationId, bool onTop);
  void setConversationMute(const std::string& conversationId, bool mute);

  // Fetches and merges the conversation's record; skipped while a fetch of the same id is running unless
  // forced. The answer is handled on the receive-message pool.
  void refreshAsync(const std::string& conversationId, int64_t shortId, int32_t inboxType, int32_t convType,
                    bool forceUpdate, bool notifyCallback) override;
  // Blocking fetch; true when the answer carried the record and it was merged.
  bool refreshSync(const std::string& conversationId, int64_t shortId, int32_t inboxType, int32_t convType) override;
  bool hasMoreHistoryMessage(const std::string& conversationId) override;
  void setHasMoreHistoryMessage(const std::string& conversationId, bool hasMore) override;

  bool isUpdating(const std::string& conversationId) const { return isUpdating_(conversationId); }

 private:
  void markUpdating_(const std::string& conversationId, bool updating);
  bool isUpdating_(const std::string& conversationId) const;
  void postSetting_(const std::string& conversationId, bool flag, bool stickOnTop);
  void handleRefreshAnswer_(const std::string& conversationId, const std::shared_ptr<im_proto::Response>& response,
                            const std::string& error, bool notifyCallback);
  void addLocalNoticeMsgIfNeed_(const std::string& conversationId);
  int64_t hasInsertLocalNoticeMsg_(const std::string& conversationId);
  void setHasInsertLocalNoticeMsg_(const std::string& conversationId);

  mutable std::mutex refreshingLock_;  // guards refreshing_
  std::set<std::string> refreshing_;
  mutable std::mutex historyLock_;  // guards noMoreHistory_
  std::set<std::string> noMoreHistory_;
};

}  // namespace wevra
