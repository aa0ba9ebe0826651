/*
 * Runs the conversation operations that need the server and merges what comes back into the local
 * store. Each looks up its services at the moment of use and stops early when one is missing;
 * delete, leave and the settings take the inbox type and id tuple from the stored conversation, so
 * one unknown locally sends no request. Creation and the asynchronous refresh mark the id in
 * refreshing_, which makes an unforced refresh of that id return at once. A merged refresh answer
 * also passes the check that may add a one-time notice to a new group. Tasks posted to pools hold
 * this service only weakly, so the service has to be owned by a shared_ptr.
 */
#include "sdk/conversation/conversation_manager.h"

#include <MMKV.h>
#include <fmt/format.h>

#include <utility>

#include "base/hash.h"
#include "im_api.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/message/send_message.h"
#include "sdk/model/conv_id_tuple.h"
#include "sdk/model/conversation.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/time_utils.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

// Result codes of this service's own failures (the server's keep theirs).
constexpr int kErrNotFound = 1002;
// An answer came, but without the part that was asked for; kErrNotFound stands for a missing
// service or a conversation the local store does not have.
constexpr int kErrBadAnswer = 1005;
// Reported in place of a zero status when an answer lacks the conversation record.
constexpr int32_t kNoRecordStatus = 71;

// Keys into the conversation's core ext map. The values under both are text and go through
// safeStoll before they are compared.
constexpr const char* kGroupCreateTypeKey = "a:s_group_create_type";
constexpr const char* kCreateTimeKey = "a:s_create_time";
constexpr int32_t kGroupConversationType = 2;
// The message type given to createLocalCustomMessage for the notice.
constexpr int32_t kLocalNoticeMessageType = 1;

LoggerManager& logger() { return LoggerManager::get_instance(); }

// The requests for delete, leave, stick on top and mute name the conversation by these three
// values, and they are read from the stored copy rather than from the caller.
ConvIdTuple tupleOf(const Conversation& conversation) {
  return ConvIdTuple{conversation.id, conversation.shortId, conversation.type};
}

// One key per conversation: the id "c1" gives "has_insert_local_notice_msg_c1". Reader and writer
// both build it here. With a changed format the marks already stored would no longer be found, and
// a group that is still fresh could get its notice again.
std::string localNoticeKey(const std::string& conversationId) {
  return fmt::format("has_insert_local_notice_msg_{}", conversationId);
}

}  // namespace

ConversationManager::ConversationManager(CoreCtx* ctx) : IWithContext(ctx) {}

// ---- create, delete, leave ----

Tavrin::Result<std::shared_ptr<Conversation>> ConversationManager::createConvAsync(
    const std::vector<int64_t>& participants, int32_t inboxType, int32_t convType,
    const std::shared_ptr<bool>& persistent, const std::shared_ptr<std::string>& name,
    const std::shared_ptr<std::string>& avatarUrl, const std::shared_ptr<std::string>& description,
    const std::shared_ptr<StringMap>& bizExt, std::string& detail) {
  // Both services are needed before the first request: without the store, a conversation would be
  // made on the server that could not be kept here.
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!api || !operate) {
    return Tavrin::resultOther(kErrNotFound, "conversation services are not available");
  }
  // The server answers a retried create with the conversation made the first time.
  auto idempotentId = std::make_shared<std::string>(Tavrin::makeGuid(true));
  auto created = api->rawCreateConversation(inboxType, static_cast<im_proto::ConversationType>(convType), participants,
                                            persistent, idempotentId, name, avatarUrl, description, bizExt);
  // Nothing has been stored at this point, so the caller gets the request's own error and the
  // local state is as before.
  if (!created) {
    logger().trace("create failed when create conversation, err:{}", created.desc());
    return created.releaseError();
  }
  const im_proto::Response& answer = created.value();
  // Protobuf hands out an empty default message for a body that is not set, so presence is tested
  // first. Otherwise a missing body would show up only as an empty conversation id.
  if (!answer.body().has_create_conversation_v2_body()) {
    return Tavrin::resultOther(kErrBadAnswer, "!has_create_conversation_v2_body");
  }
  const auto& createBody = answer.body().create_conversation_v2_body();
  // Filled before the id is checked, so the caller also has the server's answer when one of the
  // later steps fails.
  detail = msg2json(createBody);
  const im_proto::ConversationInfoV2& record = createBody.conversation();
  if (record.conversation_id().empty()) {
    return Tavrin::resultOther(kErrBadAnswer, "server return empty conversation id.");
  }
  // A copy of the id, since the guard below and the second exchange use it well after this record
  // has been read.
  const std::string convId = record.conversation_id();
  logger().trace("processing returned conversation from create conversation, id : ({}, {}, {}), members : {}", convId,
                 record.conversation_short_id(), record.conversation_type(), record.participants_count());
  // The creation record is merged before the full record is fetched. An error returned from here
  // on therefore does not mean that no conversation was made: the server has it and the store has
  // been given its first record.
  operate->mergeConversation(answer.log_id(), record, true);
  logger().debug("ConversationManager::createConvAsync, detail : {}", detail);

  // A refresh of the new conversation arriving meanwhile (its creation command) would only repeat this fetch.
  markUpdating_(convId, true);
  // Takes the mark off on each way out below, the error returns included; a mark left behind would
  // make later unforced refreshes of this id skip. Capturing this directly is enough because the
  // guard does not outlive the call.
  ScopedGuard unmark([this, convId] { markUpdating_(convId, false); });

  auto fetched =
      api->rawGetConversationInfoSync(inboxType, convId, record.conversation_short_id(), record.conversation_type());
  if (!fetched) {
    logger().trace("update conversation failed when create conversation, id : {}, err : {}, errdesc : {}", convId,
                   fetched.code(), fetched.desc());
    return fetched.releaseError();
  }
  const im_proto::Response& info = fetched.value();
  if (!info.body().has_get_conversation_info_v2_body()) {
    // An answer without the record is an error even when its status is 0, and "err : 0" would read
    // as success. So status 0 is written as 71, while a status of 500 is written as 500.
    const std::string text =
        fmt::format("update conversation failed when create conversation, id : {}, err : {}, errdesc : {}", convId,
                    info.status_code() == 0 ? kNoRecordStatus : info.status_code(), info.error_desc());
    logger().trace("{}", text);
    return Tavrin::resultOther(kErrBadAnswer, text);
  }
  logger().trace("processing updated conversation from create, id : {}", convId);
  operate->mergeConversation(info.log_id(), info.body().get_conversation_info_v2_body().conversation_info(), false);

  // The result is read back from the store after both merges, so the caller gets what the store
  // made of the two records and not the server's message itself.
  auto stored = operate->getCopyConversation(convId);
  if (!stored) {
    const std::string text = fmt::format("finish create when create conversation, we got NULL ??, id : {}", convId);
    logger().trace("{}", text);
    return Tavrin::resultOther(kErrNotFound, text);
  }
  logger().trace("finish create conversation : {}", convId);
  return stored;
}

// Deletes on the server first and locally only after that succeeded. The request is built from the
// stored conversation, which is why an id without a local copy is refused before anything is sent.
bool ConversationManager::deleteAsync(const std::string& conversationId, std::string* error) {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto stored = operate ? operate->getCopyConversation(conversationId) : nullptr;
  if (!stored) {
    logger().info("ConversationManager.deleteAsync, no local conv");
    if (error != nullptr) *error = "ConversationManager.deleteAsync, no local conv";
    return false;
  }
  // Read once, before the request, and used for both the server's delete and the local one.
  // Reading it again afterwards could give the local delete a higher index than the server was
  // told, if messages arrived during the exchange.
  const int64_t maxIndex = operate->getMaxIndexInConv(conversationId);
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    if (error != nullptr) *error = "ConversationManager::delete failed, no api service";
    return false;
  }
  auto deleted = api->rawDeleteConversationSync(stored->inboxType, tupleOf(*stored), maxIndex);
  // Returning here keeps the local conversation, so the caller can try the delete again with the
  // same id.
  if (!deleted) {
    logger().info("ConversationManager::delete failed, convId:{}", conversationId);
    if (error != nullptr) {
      *error = fmt::format("ConversationManager::delete failed, convId:{}, err:{}", conversationId, deleted.desc());
    }
    return false;
  }
  operate->deleteConversation(conversationId, maxIndex, false);
  return true;
}

Tavrin::Result<void> ConversationManager::leaveAsync(const std::string& conversationId) {
  logger().trace("ConversationManager::leave, id : {}", conversationId);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto stored = operate ? operate->getCopyConversation(conversationId) : nullptr;
  if (!stored) {
    return Tavrin::resultOther(kErrNotFound, "ConversationManager::leave, invalid conversation id.");
  }
  // Taken before the leave request, so both deletes below work with the index the conversation had
  // when the operation began.
  const int64_t maxIndex = operate->getMaxIndexInConv(conversationId);
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  if (!api) {
    return Tavrin::resultOther(kErrNotFound, "ConversationManager::leave, no api service");
  }
  const ConvIdTuple tuple = tupleOf(*stored);
  auto left = api->rawLeaveConversation(stored->inboxType, tuple);
  // A refused leave ends the operation before either delete, so a group the user is still in stays
  // in the local store.
  if (!left) {
    return left.releaseError();
  }
  // Once left, the conversation goes locally whatever the server says to the delete.
  if (auto deleted = api->rawDeleteConversationSync(stored->inboxType, tuple, maxIndex); !deleted) {
    // Logged only. The function goes on to the local delete and reports success, so a caller
    // cannot tell from the result that the server's delete failed.
    logger().error("ConversationManager::leaveAsync delete conv after leave faied, convId: {}", conversationId);
  }
  operate->deleteConversation(conversationId, maxIndex, false);
  return {};
}

// ---- settings ----

void ConversationManager::setConversationStickOnTop(const std::string& conversationId, bool onTop) {
  postSetting_(conversationId, onTop, true);
}

void ConversationManager::setConversationMute(const std::string& conversationId, bool mute) {
  postSetting_(conversationId, mute, false);
}

// The shared path of both settings: flag is the new value and stickOnTop picks which setting it is
// for. The caller gets no sign of failure; a missing pool, service or stored conversation just
// ends the work.
void ConversationManager::postSetting_(const std::string& conversationId, bool flag, bool stickOnTop) {
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  // The task may run after the service has been released. It holds a weak reference and locks it
  // for its own run, so a queued task neither keeps the service alive nor touches one that is
  // gone.
  std::weak_ptr<ConversationManager> weakSelf = weak_from_this();
  pools->postInMiscPool([weakSelf, conversationId, flag, stickOnTop] {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    // The conversation is looked up when the task runs, not when the setting was asked for, so one
    // deleted in between is noticed here and no request goes out.
    auto operate = self->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    auto stored = operate ? operate->getCopyConversation(conversationId) : nullptr;
    if (!stored) {
      // The texts say that there is no local conversation, so setting it on top (first) or muting
      // it (second) is cancelled.
      logger().info(
          stickOnTop ? "不存在本地会话，取消设置置顶操作, convId:{}" : "不存在本地会话，取消设置免打扰操作, convId:{}",
          conversationId);
      return;
    }
    auto api = self->resolve<ApiManager>(ServiceIdentity::kApiManager);
    if (!api) {
      return;
    }
    if (stickOnTop) {
      api->rawSetConversationStickOnTop(stored->inboxType, tupleOf(*stored), flag, nullptr);
    } else {
      api->rawSetConversationMute(stored->inboxType, tupleOf(*stored), flag, nullptr);
    }
  });
}

// ---- refresh ----

void ConversationManager::refreshAsync(const std::string& conversationId, int64_t shortId, int32_t inboxType,
                                       int32_t convType, bool forceUpdate, bool notifyCallback) {
  logger().trace(
      "ConversationManager::{} convId : {}, shortId : {}, inboxType : {}, convType : {}, forceUpdate : {}, "
      "notifyCallback : {}",
      "refreshAsync", conversationId, shortId, inboxType, convType, forceUpdate, notifyCallback);
  // An unforced refresh gives way to a running one; a forced one goes out regardless but still
  // sets the mark, so that unforced ones are skipped while it runs. Only the unforced path refuses
  // an empty id.
  if (!forceUpdate) {
    // Test and mark in one step, so two racing refreshes of one id never both go out.
    std::lock_guard lock(refreshingLock_);
    // With "c1" already in the set the count is 1 and the call ends here, before the guard exists,
    // so the mark of the running fetch is left alone.
    if (conversationId.empty() || refreshing_.count(conversationId) != 0) {
      logger().trace("ConversationManager::refreshAsync({}) skipped.", conversationId);
      return;
    }
    refreshing_.insert(conversationId);
  } else {
    markUpdating_(conversationId, true);
  }
  // Whatever becomes of the answer (handled, dropped by a released pool, never sent), the mark goes with
  // the last holder of this guard.
  std::weak_ptr<ConversationManager> weakSelf = weak_from_this();
  // Created before the services are looked up, so that the early return below clears the mark too.
  // It is shared because the answer callback and the task it posts both hold it, and it refers to
  // the service weakly because either may outlive the service.
  auto unmark = std::make_shared<ScopedGuard>([weakSelf, conversationId] {
    if (auto self = weakSelf.lock()) {
      self->markUpdating_(conversationId, false);
    }
  });
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  CoreCtx* ctx = getContext_();
  if (!api || ctx == nullptr) {
    return;
  }
  // The answer may come after the context is gone: it reaches the context and this service only through
  // weak references.
  std::weak_ptr<CoreCtx> weakCtx = ctx->weakFromThis();
  api->rawGetConversationInfo(
      inboxType, conversationId,
      [weakSelf, weakCtx, conversationId, notifyCallback, unmark](std::shared_ptr<im_proto::Response> response,
                                                                  const std::string& error) {
        // The locked reference keeps the context alive while its pools are looked up. A context
        // that still exists but has begun its release is treated like one that is gone, and the
        // answer is dropped.
        auto context = weakCtx.lock();
        if (!context || context->isCoreCtxRelease()) {
          return;
        }
        auto pools = context->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
        if (!pools) {
          return;
        }
        // The merge and the checks after it run on the receive-message pool rather than on the
        // thread that delivered the answer. The task takes its own copy of the guard, so the id
        // stays marked while the task waits in the queue.
        pools->postInReceiveMsgPool([weakSelf, conversationId, response, error, notifyCallback, unmark] {
          if (auto self = weakSelf.lock()) {
            self->handleRefreshAnswer_(conversationId, response, error, notifyCallback);
          }
          unmark->release();
        });
      },
      shortId, convType);
}

// Drops answers that carry no usable record, then works in a fixed order: merge, notice check,
// event. The notice check reads the stored conversation and listeners may do the same, so both
// have to come after the merge.
void ConversationManager::handleRefreshAnswer_(const std::string& conversationId,
                                               const std::shared_ptr<im_proto::Response>& response,
                                               const std::string& error, bool notifyCallback) {
  if (!response) {
    logger().trace("ConversationManager::refreshAsync, resp is nullptr, error:{}", error);
    return;
  }
  // Both 0 and 200 count as success here; an answer with another status is logged and not merged,
  // even if it has a body.
  if (response->status_code() != 0 && response->status_code() != 200) {
    logger().trace("ConversationManager::refreshAsync, status_code异常:{}, error:{}", response->status_code(), error);
    return;
  }
  if (!response->body().has_get_conversation_info_v2_body()) {
    return;
  }
  const im_proto::ConversationInfoV2& info = response->body().get_conversation_info_v2_body().conversation_info();
  logger().trace("ConversationManager::v2/conversation/get_info, convId : {}, minIndex : {}, logid : {}",
                 conversationId, info.conversation_setting_info().min_index(), response->log_id());
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!operate) {
    return;
  }
  operate->mergeConversation(response->log_id(), info, true);
  addLocalNoticeMsgIfNeed_(conversationId);
  if (notifyCallback) {
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      // Sent only after a merge was requested and only when the caller of refreshAsync wanted it;
      // the failed paths above send no event.
      bus->onUpdateConversation(conversationId);
    }
  }
}

// Fetches and merges on the calling thread. It neither reads nor sets the mark in refreshing_, so
// it can run beside an asynchronous refresh of the same id, and isUpdating does not report it. No
// notice check and no update event follow from here.
bool ConversationManager::refreshSync(const std::string& conversationId, int64_t shortId, int32_t inboxType,
                                      int32_t convType) {
  logger().trace("ConversationManager::refreshSync convId : {}, shortId : {}, inboxType : {}, convType : {}",
                 conversationId, shortId, inboxType, convType);
  if (conversationId.empty()) {
    return false;
  }
  auto api = resolve<ApiManager>(ServiceIdentity::kApiManager);
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!api || !operate) {
    return false;
  }
  auto fetched = api->rawGetConversationInfoSync(inboxType, conversationId, shortId, convType);
  // The presence of the record decides; unlike the asynchronous path, this one does not look at
  // the status code.
  if (!fetched || !fetched.value().body().has_get_conversation_info_v2_body()) {
    return false;
  }
  const im_proto::Response& answer = fetched.value();
  operate->mergeConversation(answer.log_id(), answer.body().get_conversation_info_v2_body().conversation_info(), true);
  return true;
}

// The marks form a set, not a count: marking an id twice leaves one entry, and a single clear
// removes it.
void ConversationManager::markUpdating_(const std::string& conversationId, bool updating) {
  std::lock_guard lock(refreshingLock_);
  if (updating) {
    refreshing_.insert(conversationId);
  } else {
    refreshing_.erase(conversationId);
  }
}

bool ConversationManager::isUpdating_(const std::string& conversationId) const {
  std::lock_guard lock(refreshingLock_);
  return refreshing_.count(conversationId) != 0;
}

// ---- history flag ----

bool ConversationManager::hasMoreHistoryMessage(const std::string& conversationId) {
  std::lock_guard lock(historyLock_);
  // Only ids known to have no older messages are stored, so an id never seen answers true. The set
  // lives in memory, and after a restart each conversation starts again as having more.
  return noMoreHistory_.count(conversationId) == 0;
}

void ConversationManager::setHasMoreHistoryMessage(const std::string& conversationId, bool hasMore) {
  std::lock_guard lock(historyLock_);
  // Setting the same value again changes nothing: erasing an absent id and inserting a present one
  // are both without effect.
  if (hasMore) {
    noMoreHistory_.erase(conversationId);
  } else {
    noMoreHistory_.insert(conversationId);
  }
}

// ---- local notice of a new fan group ----

void ConversationManager::addLocalNoticeMsgIfNeed_(const std::string& conversationId) {
  auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
  auto stored = operate ? operate->getCopyConversation(conversationId) : nullptr;
  // The conditions run from those the stored copy answers to those that need another lookup: the
  // mark in the key-value store and the local message count. The first that does not hold ends the
  // check.
  if (!stored || stored->type != kGroupConversationType) {
    return;
  }
  const auto& ext = stored->coreInfo.ext;
  auto createType = ext.find(kGroupCreateTypeKey);
  if (createType == ext.end() || createType->second.empty()) {
    return;
  }
  // Only the create types 5 and 2 get the notice; a group with another type, or with none in its
  // ext, is left alone.
  const int64_t type = safeStoll(createType->second);
  if (type != 5 && type != 2) {
    return;
  }
  auto createTimeIt = ext.find(kCreateTimeKey);
  // A missing creation time becomes "0". The age is then the whole time since 1970, far over the
  // limit, so a group of unknown age gets no notice.
  const std::string createTime =
      createTimeIt == ext.end() || createTimeIt->second.empty() ? std::string("0") : createTimeIt->second;
  const int64_t now = time_utils::seconds_since_epoch();
  const int64_t age = now - safeStoll(createTime);
  // The age must lie between 0 and 3599 seconds. With now at 10000, a creation time of 6401 gives
  // 3599 and passes, 6400 gives 3600 and fails, and 10005 gives -5, a creation time ahead of the
  // local clock, and fails too. The group must also still have exactly one participant.
  if (stored->participantCount != 1 || age < 0 || age > kLocalNoticeMaxAgeSec) {
    return;
  }
  const int64_t inserted = hasInsertLocalNoticeMsg_(conversationId);
  if (inserted == 1) {
    return;
  }
  const int64_t localCount = operate->getLocalMsgCounts(conversationId);
  // Any message already held locally rules the notice out, so it can only be the first one in the
  // conversation. The mark is not set in this case.
  if (localCount != 0) {
    return;
  }
  logger().info(
      "ConversationManager::addLocalNoticeMsgIfNeed_, convId:{}, participantCount:{}, diffTime:{}, current time:{}, "
      "create time:{}, local msg counts:{}, hasInsertLocalNoticeMsg:{}",
      conversationId, stored->participantCount, age, now, createTime, localCount, inserted);
  // Stored first: a notice that fails to be created is not tried again.
  setHasInsertLocalNoticeMsg_(conversationId);
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  // Local messages are made on the send-message pool, like the host's own.
  std::weak_ptr<ConversationManager> weakSelf = weak_from_this();
  pools->postInSendMsgPool([weakSelf, conversationId] {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    if (auto sender = self->resolve<SendMessageManager>(ServiceIdentity::kSendMessageManager)) {
      sender->createLocalCustomMessage(-1, conversationId, kLocalNoticeContent, kLocalNoticeMessageType, {},
                                       std::make_shared<std::map<std::string, std::string>>(), ReferencedMessageInfo{},
                                       {});
    }
  });
}

// Gives 1 once the notice has been marked. An empty id, an unavailable store and a key never
// written all give 0, so without a store the mark cannot hold a notice back and only the other
// conditions do.
int64_t ConversationManager::hasInsertLocalNoticeMsg_(const std::string& conversationId) {
  if (conversationId.empty()) {
    return 0;
  }
  auto kv = resolve<KVManager>(ServiceIdentity::kKVManager);
  auto store = kv ? kv->getMMKV() : nullptr;
  if (!store) {
    return 0;
  }
  // The mark is written as a 32-bit 1 and read as 64 bits. MMKV keeps both widths as varints, so
  // the small positive value reads back unchanged.
  return store->getInt64(localNoticeKey(conversationId), 0);
}

// Without an id or a store nothing is written and the caller is not told; the notice is then
// posted all the same.
void ConversationManager::setHasInsertLocalNoticeMsg_(const std::string& conversationId) {
  if (conversationId.empty()) {
    return;
  }
  auto kv = resolve<KVManager>(ServiceIdentity::kKVManager);
  if (auto store = kv ? kv->getMMKV() : nullptr) {
    (void)store->set(static_cast<int32_t>(1), localNoticeKey(conversationId));
  }
}

}  // namespace wevra
