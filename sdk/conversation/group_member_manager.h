#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/conversation/conversation_hooks.h"
#include "sdk/conversation/group_member_db.h"
#include "sdk/conversation/group_member_network.h"
#include "sdk/conversation/group_member_utils.h"
#include "sdk/core/base_class.h"
#include "sdk/db/db_hooks.h"
#include "sdk/message/message_hooks.h"
#include "sdk/net/ws_push_sink.h"
#include "sdk/storage/storage_hooks.h"
#include "sdk/sync/sync_hooks.h"

namespace ImBiz {
class AddConversationParticipantsReq;
class RemoveConversationParticipantsReq;
}  // namespace ImBiz

namespace wevra {

class Conversation;
class MessageObj;
class OperateManager;

// Keeps the member list of every group conversation in step with the server, carries out the host's
// member operations, and works out the read receipts of the user's own latest message in each group.
//
// Threads: host calls and hooks return at once and do their work on the misc pool; server answers only
// post their handling there. The receipt cache, the current conversation and the read-index timer are
// guarded by readInfoMutex_; every write to the member tables runs under the storage facade's resource
// lock (executeDBWrite).
class GroupMemberManager : public IWithContext,
                           public IDbMemberTables,
                           public IStorageMemberPage,
                           public ISyncMemberWork,
                           public IMessageMemberEvents,
                           public IConversationMemberEntry,
                           public WsConnectStateSink,
                           public std::enable_shared_from_this<GroupMemberManager> {
 public:
  // Members per request of the member download.
  static constexpr int32_t kMemberPageLimit = 100;
  // Requests of one member download at most: 100,000 members, far more than a group holds. Against a server
  // that never says the list ended, only this bound and a cursor asked for before end the download; a page
  // without members, or a cursor lower than the one before, does not.
  static constexpr size_t kMemberDownloadMaxPages = 1000;
  static constexpr uint64_t kReadIndexIntervalMs = 5000;

  explicit GroupMemberManager(CoreCtx* ctx);
  ~GroupMemberManager() override;

  // ---- Store hooks (conversation database start-up thread) ----
  int initDB(sqlite3* db) override;
  bool upgradeDB(int oldVersion, int newVersion) override;
  void downgradeDB(int oldVersion, int newVersion) override;

  // ---- Member side ----
  // Host call 45: answers with the stored members, downloading the whole list first with refresh.
  void getMemberList(int64_t reqId, const std::string& conversationId, bool refresh);
  // The first member page that came with a merged conversation: new and changed members are stored and
  // announced (changed first). Runs on the merging thread, under the resource lock.
  void saveFirstPage(const std::string& conversationId, const ParticipantsPage& page) override;
  void onAddParticipant(const std::string& conversationId) override;
  void onRemoveParticipant(const std::string& conversationId, const std::vector<int64_t>& userIds) override;
  // Host calls 12 and 13. Nothing changes locally: the server's command message brings the change.
  void addParticipants(int64_t reqId, const ImBiz::AddConversationParticipantsReq& req);
  void removeParticipants(int64_t reqId, const ImBiz::RemoveConversationParticipantsReq& req);

  // ---- Read side ----
  // On the host's thread: makes the conversation current and moves the read-index timer there.
  void onEnterConversation(const std::string& conversationId) override;
  // Once, after the first synchronisation: member lists of every cached conversation, then receipts.
  void onPullMessageFinish() override;
  // Host call 46 and the post-synchronisation pass.
  void batchFetchReadIndex();
  void onReceiveP2PMessage(const im_proto::NewP2PMessageNotify& notify) override;
  void onWsConnectStatusChange(int32_t state) override;
  // After the context's pools stopped: forgets the receipts and the current conversation.
  void release();

  // The member tables; null until the conversation database attached them.
  std::shared_ptr<GroupMemberDB> memberStore() const;
  bool membersFetched() const { return membersFetched_.load(std::memory_order_acquire); }

 private:
  // The log lines of a member request whose answer is missing or refused: the first takes the error text,
  // the second the status code and the error text.
  struct AnswerFailureLogs {
    const char* noAnswer;
    const char* refused;
  };
  using AnswerHandler =
      std::function<void(GroupMemberManager& self, const im_proto::Response& resp, const std::string& error)>;
  // The answer function of the member requests answered asynchronously (add, minimum indexes, read indexes,
  // batch). It only posts the answer to the misc pool, while this manager lives and its context is not
  // released; there handle runs for an answer with status 0 or 200, and a missing or refused answer is logged
  // and dropped.
  ApiCallback answerInMisc_(AnswerFailureLogs logs, AnswerHandler handle);
  using RefreshStep =
      std::function<void(GroupMemberManager& self, OperateManager& operate, const Conversation& conversation)>;
  // The start both single-conversation refreshes share: nothing until the member lists were fetched, then
  // step runs on the misc pool with a copy of the stored conversation, when there is one.
  void postRefresh_(const std::string& conversationId, RefreshStep step);
  void fetchMemberList_(const std::string& conversationId);
  void fetchMinIndex_(const std::string& conversationId);
  void fetchReadIndex_(const std::string& conversationId);
  ConversationReadInfo getConversationReadInfo_(const std::string& conversationId,
                                                const std::shared_ptr<MessageObj>& message);
  bool isLastMsgRealSelf_(const std::shared_ptr<MessageObj>& message) const;
  void onUpdateReadIndex_(const std::vector<std::string>& conversationIds);

  void postInMisc_(std::function<void()> task) const;
  using OperateWork = std::function<void(GroupMemberManager& self, OperateManager& operate)>;
  // Runs work on the misc pool while this manager lives and the storage facade resolves.
  void postWithOperate_(OperateWork work);
  // Runs the write under the storage facade's resource lock; skipped without the facade.
  void write_(const std::function<void()>& write) const;
  std::shared_ptr<OperateManager> operate_() const;
  int64_t selfId_() const;
  int32_t firstInboxType_() const;

  mutable std::mutex storeMutex_;  // guards store_
  std::shared_ptr<GroupMemberDB> store_;
  std::unique_ptr<GroupMemberNetwork> network_;
  std::atomic<int32_t> wsState_{-1};

  std::recursive_mutex readInfoMutex_;  // guards the three members below
  int64_t readIndexTimerId_ = -1;
  std::map<std::string, ConversationReadInfo> readInfoMap_;
  std::string currentConversationId_;
  // Gates the per-conversation refreshes; read without the lock.
  std::atomic<bool> membersFetched_{false};
};

}  // namespace wevra
