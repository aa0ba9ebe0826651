/*
 * Keeps the stored member lists and read positions of group conversations in step with the server
 * and announces changes on the event bus. Most entry points queue a task on the misc pool.
 * Callback-style requests bring their answers back to that pool through answerInMisc_, where they
 * are written to GroupMemberDB inside executeDBWrite; onUpdateReadIndex_ then recomputes read info
 * and announces what differs from readInfoMap_. Until initDB has installed a store, database steps
 * are skipped, and single-conversation refreshes are dropped until onPullMessageFinish has walked
 * the member lists.
 */
#include "sdk/conversation/group_member_manager.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/participants_page.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/cursor_walk.h"
#include "sdk/utils/safe_method.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

// Failure texts passed through answerInMisc_ are format strings for this logger, so their
// placeholders must match the arguments given there.
LoggerManager& logger() { return LoggerManager::get_instance(); }

// fetchMinIndex_ sends no request for conversations of this type.
constexpr int32_t kOneToOneConversation = 1;
// Member additions always go to the default inbox, whatever the conversation's own.
constexpr int32_t kAddParticipantsInboxType = 1;
constexpr const char* kBatchRequestFrom = "impc-chat";

// Two codes count as success: 0 and 200 reach the answer handler, while a 201 or 500 is logged as
// refused.
bool statusOk(const im_proto::Response& resp) { return resp.status_code() == 0 || resp.status_code() == 200; }

// Message types that never count as the user's own latest message for the batch download.
bool excludedFromBatch(int32_t type) {
  // Never destroyed: an instance's threads may still ask while exit destroys the process's statics.
  static const std::set<int32_t>& kTypes =
      *new std::set<int32_t>{1,    13,   103,  121,  1001, 1002, 1006, 1007, 1008, 1009, 1010,
                             1011, 1012, 1017, 2000, 9987, 9988, 9989, 9992, 9995, 9996};
  return kTypes.count(type) != 0;
}

}  // namespace

// The API manager is resolved once, at construction, and handed to network_; the pools, the
// operate manager and the event bus are looked up again at each use and may be null by then.
GroupMemberManager::GroupMemberManager(CoreCtx* ctx)
    : IWithContext(ctx),
      network_(std::make_unique<GroupMemberNetwork>(resolve<ApiManager>(ServiceIdentity::kApiManager))) {}

GroupMemberManager::~GroupMemberManager() = default;

// ---- helpers -------------------------------------------------------------------------------------------

void GroupMemberManager::postInMisc_(std::function<void()> task) const {
  // Without a thread pool manager the task is dropped silently, so a caller can't count on its
  // work, or its reply, ever happening.
  if (auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager)) {
    pools->postInMiscPool(task);
  }
}

// The queued task holds only a weak reference, so waiting work doesn't keep the manager alive.
// Both the manager and the operate manager are obtained when the task runs, and work is skipped if
// either is gone; that is why work gets them as references and needs no null checks of its own.
void GroupMemberManager::postWithOperate_(OperateWork work) {
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  postInMisc_([weak, work = std::move(work)] {
    auto self = weak.lock();
    auto operate = self ? self->operate_() : nullptr;
    if (operate) {
      work(*self, *operate);
    }
  });
}

std::shared_ptr<OperateManager> GroupMemberManager::operate_() const {
  return resolve<OperateManager>(ServiceIdentity::kOperateManager);
}

// Callers pass lambdas that capture locals by reference and read flags such as moved straight
// afterwards, so this depends on executeDBWrite running the function before it returns. With no
// operate manager nothing runs and those flags keep their initial values.
void GroupMemberManager::write_(const std::function<void()>& write) const {
  if (auto operate = operate_()) {
    operate->executeDBWrite(write);
  }
}

// Returns 0 when there is no context, so 0 must be treated as "no known user", as
// isLastMsgRealSelf_ does.
int64_t GroupMemberManager::selfId_() const {
  CoreCtx* ctx = getContext_();
  return ctx == nullptr ? 0 : safeStoll(ctx->getOption()->getUserId());
}

// Falls back to 0 when the context is missing or no inbox is configured. Used for the index
// requests, whereas the member list and removal requests take the conversation's own inbox type.
int32_t GroupMemberManager::firstInboxType_() const {
  CoreCtx* ctx = getContext_();
  if (ctx == nullptr) {
    return 0;
  }
  const std::vector<int32_t> inboxes = ctx->getOption()->getInboxType();
  return inboxes.empty() ? 0 : inboxes.front();
}

// Hands out a shared copy, so a caller can go on using its store after initDB has replaced store_;
// the mutex covers only the pointer, not the database work done through it.
std::shared_ptr<GroupMemberDB> GroupMemberManager::memberStore() const {
  std::lock_guard lock(storeMutex_);
  return store_;
}

// ---- store hooks ---------------------------------------------------------------------------------------

int GroupMemberManager::initDB(sqlite3* db) {
  auto store = std::make_shared<GroupMemberDB>(db, getContext_());
  // Tables are created before the store is published, so other threads don't reach it through
  // memberStore() while creation is still running. The store is installed even when creation
  // fails; the returned code is the only sign of that.
  const int code = store->createTable();
  std::lock_guard lock(storeMutex_);
  store_ = std::move(store);
  return code;
}

bool GroupMemberManager::upgradeDB(int oldVersion, int newVersion) {
  auto store = memberStore();
  // A missing store counts as a failed upgrade, which makes the caller keep its stored version
  // just as a failed step would.
  return store && store->upgrade(oldVersion, newVersion);
}

void GroupMemberManager::downgradeDB(int oldVersion, int newVersion) {
  if (auto store = memberStore()) {
    store->downgrade(oldVersion, newVersion);
  }
}

// ---- member side ---------------------------------------------------------------------------------------

void GroupMemberManager::fetchMemberList_(const std::string& conversationId) {
  CoreCtx* ctx = getContext_();
  auto operate = operate_();
  auto conversation = operate ? operate->getCopyConversation(conversationId) : nullptr;
  if (!conversation) {
    logger().error("GroupMember.fetchMemberList_ not conv {}", conversationId);
    return;
  }
  // The first page itself isn't written here; only the pages after it are fetched, and there are
  // none when hasMore is clear.
  if (!conversation->firstPage.hasMore) {
    return;
  }
  // The walk starts from the cursor kept with the first page and moves only this local copy, so
  // each call begins again from there. With a stored cursor of 50, a page answering cursor 100 and
  // has_more leads to a second request at 100, and a page without has_more ends the walk.
  int64_t cursor = conversation->firstPage.cursor;
  CursorWalk walk(kMemberDownloadMaxPages);
  // Release is checked before each page because the request blocks this thread, and a long list
  // could otherwise go on loading well into shutdown.
  while (ctx != nullptr && !ctx->isCoreCtxRelease()) {
    const CursorWalk::Step step = walk.next(cursor);
    // The walk decides whether a cursor may be requested, which keeps a server that always reports
    // has_more from holding this thread forever.
    if (step != CursorWalk::Step::kSend) {
      logger().warning("GroupMember.fetchMemberList_ {} stops before the page at cursor {}: {}", conversationId, cursor,
                       CursorWalk::reason(step));
      return;
    }
    auto result = network_->getParticipantsList(conversation->inboxType, conversationId, conversation->shortId,
                                                conversation->type, cursor, kMemberPageLimit);
    // A failed page ends the walk, but pages already saved stay, since each is written on its own.
    // The walk only saves members: it deletes no rows for users missing from the pages.
    if (!result || !result.hasValue()) {
      return;
    }
    const im_proto::Response& resp = result.value();
    if (!resp.body().has_conversation_participants_body() ||
        !resp.body().conversation_participants_body().has_participants_page()) {
      return;
    }
    const im_proto::ParticipantsPage& page = resp.body().conversation_participants_body().participants_page();
    std::vector<Participant> members;
    members.reserve(page.participants_size());
    for (const auto& participant : page.participants()) {
      members.emplace_back(participant);
    }
    if (auto store = memberStore()) {
      write_([&] { store->saveParitipant(conversationId, members); });
    }
    if (!page.has_more()) {
      return;
    }
    cursor = page.cursor();
  }
}

void GroupMemberManager::getMemberList(int64_t reqId, const std::string& conversationId, bool refresh) {
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  postInMisc_([weak, reqId, conversationId, refresh] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // The refresh runs to its end on this thread before the table is read, so the answer includes
    // whatever pages it saved. If it fails, the caller still gets an answer, built from the rows
    // already stored; with no store the list is empty.
    if (refresh) {
      self->fetchMemberList_(conversationId);
    }
    std::vector<Participant> members;
    if (auto store = self->memberStore()) {
      members = store->getParitipants(conversationId);
    }
    auto resp = std::make_shared<ImBiz::ConversationMemberListResp>();
    resp->set_convid(conversationId);
    for (const Participant& member : members) {
      convert(resp->add_members(), member);
    }
    if (auto bus = self->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      // The list is moved out of the shared response, so the callback can fill a reply only once.
      // The new object is owned by the outgoing message through set_allocated.
      bus->onCommonCallback(reqId, [resp](ImBiz::ImCallbackResp* out) {
        out->set_allocated_conversationmemberlistresp(new ImBiz::ConversationMemberListResp(std::move(*resp)));
      });
    }
  });
}

// Compares the page with the stored members and writes and announces only the differences. With 1
// and 2 stored and a page of 1 (altered), 2 and 3, member 1 goes out as updated, 3 as added, and 2
// causes neither a write nor an event. Stored members absent from the page are left alone, because
// a first page needn't hold the whole group. Unlike most entry points it works on the caller's
// thread.
void GroupMemberManager::saveFirstPage(const std::string& conversationId, const ParticipantsPage& page) {
  if (page.participants.empty()) {
    return;
  }
  auto store = memberStore();
  if (!store) {
    return;
  }
  std::unordered_map<int64_t, Participant> stored;
  for (Participant& member : store->getParitipants(conversationId)) {
    // Copied out first, because the member is moved into the map in the same call that uses its id
    // as the key.
    const int64_t id = member.userId;
    stored.emplace(id, std::move(member));
  }
  std::vector<Participant> added;
  std::vector<Participant> changed;
  for (const Participant& member : page.participants) {
    auto it = stored.find(member.userId);
    if (it == stored.end()) {
      added.push_back(member);
    } else if (!(it->second == member)) {
      changed.push_back(member);
    }
  }
  auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
  if (!changed.empty()) {
    // Each group is written before its event is sent, so a listener that reads the member list in
    // response finds the new rows.
    write_([&] { store->saveParitipant(conversationId, changed); });
    if (bus) {
      bus->onUpdateConversationMember(conversationId, changed);
    }
  }
  if (!added.empty()) {
    write_([&] { store->saveParitipant(conversationId, added); });
    if (bus) {
      bus->onAddConversationMember(conversationId, added);
    }
  }
}

void GroupMemberManager::onAddParticipant(const std::string& conversationId) {
  logger().debug("onAddParticipant {}", conversationId);
  // Only the min indexes are refreshed; the new member's own row isn't written by this call.
  fetchMinIndex_(conversationId);
}

void GroupMemberManager::onRemoveParticipant(const std::string& conversationId, const std::vector<int64_t>& userIds) {
  if (userIds.empty()) {
    return;
  }
  // The order matters: the conversation's first page is edited and saved, then member rows are
  // deleted and the removal announced, then read positions are deleted, and last the min indexes
  // are fetched, whose answer recomputes the read info without the removed users. Events are sent
  // between the write blocks, not inside them.
  postWithOperate_([conversationId, userIds](GroupMemberManager& self, OperateManager& operate) {
    bool found = false;
    bool pageChanged = false;
    // Read, edit and save the conversation under the resource lock, so a merge that lands meanwhile is
    // neither lost nor overwritten with a stale first page.
    operate.executeDBWrite([&] {
      auto conversation = operate.getCopyConversation(conversationId);
      if (!conversation) {
        return;
      }
      found = true;
      auto& members = conversation->firstPage.participants;
      const auto removed = std::remove_if(members.begin(), members.end(), [&](const Participant& member) {
        return std::find(userIds.begin(), userIds.end(), member.userId.value()) != userIds.end();
      });
      // The conversation is saved and announced only if a removed user was on its first page. A
      // user beyond that page still has its rows deleted below.
      if (removed != members.end()) {
        members.erase(removed, members.end());
        operate.saveConversation(conversation, true);
        pageChanged = true;
      }
    });
    // An unknown conversation ends the task before any row is deleted or any removal event is
    // sent.
    if (!found) {
      logger().error("onRemoveParticipant not conv {}", conversationId);
      return;
    }
    auto bus = self.resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    if (pageChanged && bus) {
      bus->onUpdateConversation(conversationId);
    }
    auto store = self.memberStore();
    if (store) {
      operate.executeDBWrite([&] { store->deleteParticipants(conversationId, userIds); });
    }
    if (bus) {
      bus->onRemoveConversationMembers(conversationId, userIds);
    }
    if (store) {
      operate.executeDBWrite([&] { store->deleteParticipantReadIndex(conversationId, userIds); });
    }
    self.fetchMinIndex_(conversationId);
  });
}

void GroupMemberManager::addParticipants(int64_t reqId, const ImBiz::AddConversationParticipantsReq& req) {
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  postInMisc_([weak, reqId, req] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    // The conversation's short id and type come from the request, so adding works without a cached
    // conversation, unlike removeParticipants. A refused or unanswered request is only logged,
    // with no callback for reqId.
    const GroupMemberNetwork::StringMap bizExt(req.bizext().begin(), req.bizext().end());
    // Texts that are not user ids are dropped: a uid 0 would reach the server as a member to add.
    const std::vector<int64_t> userIds =
        mapStringUserIdToInt64(std::vector<std::string>(req.participants().begin(), req.participants().end()));
    self->network_->addParticipants(
        kAddParticipantsInboxType, req.convid(), req.convshortid(), req.convtype(), userIds, bizExt,
        self->answerInMisc_({"addParticipants failed, error:{}", "addParticipants failed, {} {}"},
                            [reqId](GroupMemberManager& self, const im_proto::Response& resp, const std::string&) {
                              if (!resp.body().has_conversation_add_participants_body()) {
                                return;
                              }
                              auto body = std::make_shared<im_proto::ConversationAddParticipantsResponseBody>(
                                  resp.body().conversation_add_participants_body());
                              if (auto bus = self.resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
                                bus->onCommonCallback(reqId, [body](ImBiz::ImCallbackResp* out) {
                                  out->set_allocated_addconversationparticipantsresp(
                                      new im_proto::ConversationAddParticipantsResponseBody(std::move(*body)));
                                });
                              }
                            }));
  });
}

void GroupMemberManager::removeParticipants(int64_t reqId, const ImBiz::RemoveConversationParticipantsReq& req) {
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  postInMisc_([weak, reqId, req] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    auto bizExt = std::make_shared<GroupMemberNetwork::StringMap>(req.bizext().begin(), req.bizext().end());
    const std::vector<int64_t> userIds =
        mapStringUserIdToInt64(std::vector<std::string>(req.participants().begin(), req.participants().end()));
    auto operate = self->operate_();
    // Inbox type, short id and type are taken from the cached conversation, so removal from one
    // that isn't cached ends here without a request or a callback.
    auto conversation = operate ? operate->getCopyConversation(req.convid()) : nullptr;
    if (!conversation) {
      logger().error("removeParticipants, conv not found,id : {}", req.convid());
      return;
    }
    // Blocks this pool thread until the result is in. Success only answers reqId; the local member
    // rows are removed by onRemoveParticipant, not here.
    auto result = self->network_->removeParticipants(conversation->inboxType, req.convid(), conversation->shortId,
                                                     conversation->type, userIds, bizExt);
    if (!result) {
      logger().error("removeParticipants failed");
      return;
    }
    const std::string convId = req.convid();
    if (auto bus = self->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onCommonCallback(reqId, [convId](ImBiz::ImCallbackResp* out) {
        auto* changed = out->mutable_changeconversationresp();
        changed->set_convid(convId);
        changed->set_errmsg("");
      });
    }
  });
}

// ---- read side -----------------------------------------------------------------------------------------

ConversationReadInfo GroupMemberManager::getConversationReadInfo_(const std::string& conversationId,
                                                                  const std::shared_ptr<MessageObj>& message) {
  // The message is dereferenced below, so callers must check it for null first. Without a store
  // the info is built from no positions at all.
  auto store = memberStore();
  const std::vector<MemberReadIndex> positions =
      store ? store->getConversationMemberReadIndex(conversationId) : std::vector<MemberReadIndex>{};
  return MemberUtils::buildReadInfo(conversationId, *message, positions, selfId_());
}

bool GroupMemberManager::isLastMsgRealSelf_(const std::shared_ptr<MessageObj>& message) const {
  // The null test must come first, as the other two read the message.
  if (!message || message->isRecalled() || excludedFromBatch(message->type)) {
    return false;
  }
  const int64_t me = selfId_();
  // The zero check keeps an instance with no known user from claiming a message whose sender also
  // parses to 0.
  return me != 0 && safeStoll(message->sender) == me;
}

void GroupMemberManager::onUpdateReadIndex_(const std::vector<std::string>& conversationIds) {
  auto operate = operate_();
  if (!operate) {
    return;
  }
  const std::string me = std::to_string(selfId_());
  auto change = std::make_unique<ImBiz::ConversationReadIndexChangeResp>();
  // One hold across build, compare, store and announce: two recomputations of one conversation on two
  // pool threads can then never announce out of order or both skip a change.
  std::lock_guard lock(readInfoMutex_);
  for (const std::string& conversationId : conversationIds) {
    // Read info is about the user's own latest sent message; a conversation without one has
    // nothing to report and leaves its map entry as it was.
    auto message = operate->getLastSendMessage(conversationId, me);
    if (!message) {
      continue;
    }
    ConversationReadInfo info = getConversationReadInfo_(conversationId, message);
    auto it = readInfoMap_.find(conversationId);
    // A conversation not yet in the map is announced whatever its info says. After that only a
    // difference counts, so of two ids where one is unchanged, the change carries a single entry.
    if (it != readInfoMap_.end() && it->second == info) {
      continue;
    }
    // The info is converted before being moved into the map, as the move may leave it empty.
    MemberUtils::convert(info, change->add_readinfo());
    readInfoMap_[conversationId] = std::move(info);
  }
  if (change->readinfo_size() == 0) {
    return;
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    // Ownership passes to the bus only on this path; when no bus is found, the unique_ptr frees
    // the change.
    bus->onConversationReadIndexChange(change.release());
  }
}

void GroupMemberManager::onEnterConversation(const std::string& conversationId) {
  // Guards the current conversation and the timer id together, so two quick entries can't both
  // kill the same old timer and leave two new ones running. Calling fetchMinIndex_ under the lock
  // works because it only queues its task; the later recompute takes this mutex itself.
  std::lock_guard lock(readInfoMutex_);
  currentConversationId_ = conversationId;
  fetchMinIndex_(conversationId);
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  auto timer = pools ? pools->getTimer() : nullptr;
  // Without a timer there is no periodic read index fetch, but the conversation is already
  // recorded as current, so onPullMessageFinish will still refresh it.
  if (!timer) {
    return;
  }
  // One timer serves the conversation on screen, so the previous one's is stopped before a new one
  // starts. An id of 0 means none has been started.
  if (readIndexTimerId_ > 0) {
    timer->killTimer(readIndexTimerId_);
  }
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  readIndexTimerId_ = timer->startTimer(
      [weak, conversationId] {
        if (auto self = weak.lock()) {
          self->fetchReadIndex_(conversationId);
        }
      },
      kReadIndexIntervalMs);
}

// Wraps a handler for a network callback. The first lambda runs wherever the network layer calls
// it and only checks that the instance is still live; parsing, storing and logging are then queued
// on the misc pool. The handler runs only for an answer with an accepted status. The noAnswer text
// takes one argument, the error, and refused takes two, the status code and the error.
ApiCallback GroupMemberManager::answerInMisc_(AnswerFailureLogs logs, AnswerHandler handle) {
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  CoreCtx* ctx = getContext_();
  // Held weakly because the answer can arrive after the context is gone, when a raw pointer would
  // dangle.
  std::weak_ptr<CoreCtx> weakCtx = ctx != nullptr ? ctx->weakFromThis() : std::weak_ptr<CoreCtx>();
  return [weak, weakCtx, logs, handle = std::move(handle)](std::shared_ptr<im_proto::Response> resp,
                                                           const std::string& error) {
    auto ctx = weakCtx.lock();
    auto self = weak.lock();
    if (!ctx || !self || ctx->isCoreCtxRelease()) {
      return;
    }
    self->postInMisc_([weak, logs, handle, resp, error] {
      // Locked again, since the queued task holds only the weak reference and the manager may be
      // destroyed between the two steps.
      auto self = weak.lock();
      if (!self) {
        return;
      }
      if (!resp) {
        logger().error(logs.noAnswer, error);
        return;
      }
      if (!statusOk(*resp)) {
        logger().error(logs.refused, resp->status_code(), error);
        return;
      }
      handle(*self, *resp, error);
    });
  };
}

void GroupMemberManager::postRefresh_(const std::string& conversationId, RefreshStep step) {
  // The gate is checked when the refresh is asked for, not when the task runs: a refresh requested
  // before the member lists were fetched is dropped, not postponed.
  if (!membersFetched()) {
    return;
  }
  postWithOperate_([conversationId, step = std::move(step)](GroupMemberManager& self, OperateManager& operate) {
    // The step gets a private copy of the conversation, valid for the duration of the call; the
    // steps here copy ids out of it and capture conversationId by value for the later answer.
    if (auto conversation = operate.getCopyConversation(conversationId)) {
      step(self, operate, *conversation);
    }
  });
}

void GroupMemberManager::fetchMinIndex_(const std::string& conversationId) {
  postRefresh_(
      conversationId, [conversationId](GroupMemberManager& self, OperateManager&, const Conversation& conversation) {
        if (conversation.type == kOneToOneConversation) {
          return;
        }
        self.network_->fetchMinIndex(
            self.firstInboxType_(), conversationId, conversation.shortId, conversation.type,
            self.answerInMisc_(
                {"fetchMinIndex_ failed, resp is nulptr, desc:{}", "fetchMinIndex_ failed, {} {}"},
                [conversationId](GroupMemberManager& self, const im_proto::Response& resp, const std::string& error) {
                  if (!resp.body().has_participants_min_index_body()) {
                    logger().error("fetchMinIndex error: {}", error);
                    return;
                  }
                  const auto& indexes = resp.body().participants_min_index_body().indexes();
                  const std::vector<im_proto::ParticipantMinIndex> entries(indexes.begin(), indexes.end());
                  if (auto store = self.memberStore()) {
                    self.write_([&] { store->saveParticipantMinIndex(conversationId, entries); });
                  }
                  // Called after write_ has returned, so readInfoMutex_ isn't taken while the
                  // resource lock is held. It re-reads the stored rows instead of using the
                  // entries.
                  self.onUpdateReadIndex_({conversationId});
                }));
      });
}

void GroupMemberManager::fetchReadIndex_(const std::string& conversationId) {
  postRefresh_(conversationId, [conversationId](GroupMemberManager& self, OperateManager& operate,
                                                const Conversation& conversation) {
    auto message = operate.getLastSendMessage(conversationId, std::to_string(self.selfId_()));
    // The request is spared when it couldn't change anything shown: no message of the user's own,
    // one marked as self-read, or one that everybody is already known to have read.
    if (!message || message->isSelfRead()) {
      return;
    }
    if (self.getConversationReadInfo_(conversationId, message).isAllRead) {
      return;
    }
    self.network_->fetchReadIndex(
        self.firstInboxType_(), conversationId, conversation.shortId, conversation.type,
        self.answerInMisc_(
            {"fetchReadIndex_ failed, resp is nullptr, desc:{}", "fetchReadIndex_ failed, {} {}"},
            [conversationId](GroupMemberManager& self, const im_proto::Response& resp, const std::string&) {
              if (!resp.body().has_participants_read_index_body()) {
                return;
              }
              const auto& indexes = resp.body().participants_read_index_body().indexes();
              const std::vector<im_proto::ParticipantReadIndex> entries(indexes.begin(), indexes.end());
              if (auto store = self.memberStore()) {
                // Nothing else has opened a transaction here, so the save is told to open its own.
                self.write_([&] { store->saveParticipantReadIndex(conversationId, entries, true); });
              }
              self.onUpdateReadIndex_({conversationId});
            }));
  });
}

void GroupMemberManager::batchFetchReadIndex() {
  postWithOperate_([](GroupMemberManager& self, OperateManager& operate) {
    std::vector<std::string> cached;
    operate.getAllCachedConversations(cached);
    if (cached.empty()) {
      logger().error("GroupMember.batchFetchReadIndex not conversations");
      return;
    }
    auto body = std::make_unique<im_proto::BatchGetConversationParticipantsReadIndexRequestBody>();
    for (const std::string& conversationId : cached) {
      auto conversation = operate.getCopyConversation(conversationId);
      if (!conversation) {
        continue;
      }
      const std::shared_ptr<MessageObj>& hint = conversation->hintMessage;
      // The batch looks at the conversation's hint message, not the last sent one, so a
      // conversation is asked about only while the user's own message is still its hint. This
      // keeps the request small when many conversations are cached.
      if (!hint || !self.isLastMsgRealSelf_(hint) || hint->isSelfRead()) {
        continue;
      }
      if (self.getConversationReadInfo_(conversationId, hint).isAllRead) {
        continue;
      }
      // The two lists are parallel: an id and its short id share a position, so both must be added
      // together, after the last continue.
      body->add_conversation_id(conversationId);
      body->add_conversation_short_id(conversation->shortId);
    }
    if (body->conversation_id_size() == 0) {
      return;
    }
    body->set_request_from(kBatchRequestFrom);
    self.network_->batchFetchReadIndex(
        self.firstInboxType_(), std::move(body),
        self.answerInMisc_(
            {"batchFetchReadIndex failed, resp is nullptr, desc:{}", "batchFetchReadIndex failed, {} {}"},
            [](GroupMemberManager& self, const im_proto::Response& resp, const std::string&) {
              if (!resp.body().has_batch_get_conversation_participants_readindex()) {
                return;
              }
              const auto& entries =
                  resp.body().batch_get_conversation_participants_readindex().conversationparticipantsreadindex();
              if (entries.empty()) {
                return;
              }
              std::vector<std::string> saved;
              if (auto store = self.memberStore()) {
                self.write_([&] {
                  // All conversations of the answer go into one transaction, which saves a commit
                  // for each. The inner saves therefore pass false, so they don't try to begin
                  // another inside it.
                  store->transaction("batchSaveReadIndex", [&] {
                    for (const auto& entry : entries) {
                      const std::vector<im_proto::ParticipantReadIndex> indexes(entry.participantreadindex().begin(),
                                                                                entry.participantreadindex().end());
                      store->saveParticipantReadIndex(entry.conversation_id(), indexes, false);
                      saved.push_back(entry.conversation_id());
                    }
                    return true;
                  });
                });
              }
              // Recomputed once for the whole batch, so the changes go out as one event. With no
              // store the list is empty and nothing is announced.
              self.onUpdateReadIndex_(saved);
            }));
  });
}

void GroupMemberManager::onReceiveP2PMessage(const im_proto::NewP2PMessageNotify& notify) {
  std::weak_ptr<GroupMemberManager> weak = weak_from_this();
  postInMisc_([weak, notify] {
    auto self = weak.lock();
    CoreCtx* ctx = self ? self->getContext_() : nullptr;
    if (ctx == nullptr || ctx->isCoreCtxRelease() || notify.content().empty()) {
      return;
    }
    const std::string& conversationId = notify.conversation_id();
    const P2PMessageContent content = MemberUtils::parseP2PMessageContent(notify.content());
    // A sender id of 0 names no user, and the user's own position isn't taken from a peer
    // notification.
    if (content.p2pSender == 0 || content.p2pSender == self->selfId_()) {
      return;
    }
    auto store = self->memberStore();
    if (!store) {
      return;
    }
    // A read position never moves back through a peer's notification. Notifications of one sender run on
    // several misc-pool threads at once, so the comparison and the save share one hold of the resource lock:
    // otherwise a lower index compared before a higher one was saved could be saved after it.
    bool moved = false;
    self->write_([&] {
      // With 40 stored, an incoming 38 or 40 is ignored and 45 is saved. A user without a usable
      // row reads as -1, so even a first index of 0 gets stored.
      if (content.p2pSenderReadIndex <= store->getParticipantReadIndex(conversationId, content.p2pSender)) {
        return;
      }
      store->saveReadIndexOrMinIndex(conversationId, content.p2pSender, GroupMemberDB::ReadColumn::kReadIndex,
                                     content.p2pSenderReadIndex);
      moved = true;
    });
    if (moved) {
      self->onUpdateReadIndex_({conversationId});
    }
  });
}

void GroupMemberManager::onPullMessageFinish() {
  // Order is essential. Member lists come first because read info is built from the stored current
  // members; the flag is set next because fetchMinIndex_ and fetchReadIndex_ are dropped while it
  // is clear. With no cached conversations the task ends early and the flag stays as it was.
  postWithOperate_([](GroupMemberManager& self, OperateManager& operate) {
    logger().debug("GroupMember.onPullMessageFinish");
    std::vector<std::string> cached;
    operate.getAllCachedConversations(cached);
    if (cached.empty()) {
      return;
    }
    logger().debug("GroupMember.fetchMemberList_");
    for (const std::string& conversationId : cached) {
      // Lists are walked one after another on this single pool thread, so the steps below wait for
      // the last one.
      self.fetchMemberList_(conversationId);
    }
    self.membersFetched_.exchange(true, std::memory_order_acq_rel);
    logger().debug("GroupMember.onUpdateReadIndex_");
    self.onUpdateReadIndex_(cached);
    logger().debug("GroupMember.batchFetchReadIndex");
    self.batchFetchReadIndex();
    std::string current;
    {
      std::lock_guard lock(self.readInfoMutex_);
      // Copied so the lock can be dropped before the fetches start. A conversation entered before
      // this point had its min index request dropped by the gate, so it is refreshed here.
      current = self.currentConversationId_;
    }
    if (!current.empty()) {
      self.fetchMinIndex_(current);
      self.fetchReadIndex_(current);
    }
  });
}

void GroupMemberManager::onWsConnectStatusChange(int32_t state) { wsState_.store(state, std::memory_order_release); }

// Returns the manager to its state before the first sync. With the map empty, the next recompute
// announces each conversation that has a sent message again, and the cleared flag holds back
// single-conversation refreshes until onPullMessageFinish sets it. The store stays installed.
void GroupMemberManager::release() {
  std::lock_guard lock(readInfoMutex_);
  readInfoMap_.clear();
  membersFetched_.exchange(false, std::memory_order_acq_rel);
  currentConversationId_.clear();
}

}  // namespace wevra
