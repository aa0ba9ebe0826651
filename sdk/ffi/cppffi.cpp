// The library's only exported surface: three C functions, the table of live instances behind their
// handles, and the dispatch of host calls to the instance operations.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "imbiz.pb.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/request_records.h"
#include "sdk/db/db_utils.h"
#include "sdk/event/pb_convert.h"
#include "sdk/ffi/dispatch.h"
#include "sdk/model/contact.h"

namespace wevra {

// Handles count from 1 and are never handed out twice, so a stale handle can never reach a newer
// instance. One mutex guards every operation, lookups included.
class ContextHandleManager {
 public:
  static ContextHandleManager* instance;

  int32_t insert(std::shared_ptr<CoreCtx> ctx) {
    std::lock_guard lock(mutex_);
    const int32_t handle = nextHandle_++;
    table_.emplace(handle, std::move(ctx));
    return handle;
  }

  std::shared_ptr<CoreCtx> get(int32_t handle) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(handle);
    return it == table_.end() ? nullptr : it->second;
  }

  // Returns at once. The entry leaves the table under the mutex; the release itself, which joins the
  // instance's threads, runs without it, so a callback calling in meanwhile is never blocked.
  void release(int32_t handle) {
    {
      std::lock_guard lock(mutex_);
      ++releasing_;
    }
    try {
      std::thread([this, handle] {
        if (std::shared_ptr<CoreCtx> ctx = take_(handle)) {
          ctx->release();
        }  // the instance is destroyed here, before the release counts as done
        releaseDone_();
      }).detach();
    } catch (const std::system_error& e) {
      releaseDone_();
      // Without a thread nothing was taken out: the instance stays in the table, whole and usable.
      LoggerManager::get_instance().error("ffi::release error, {}", e.what());
    }
  }

  // At process exit: the instances' threads use the library's globals, which exit destroys, so every
  // instance still in the table is released here and releases under way are waited for.
  void releaseAllAtExit() {
    std::map<int32_t, std::shared_ptr<CoreCtx>> live;
    {
      std::lock_guard lock(mutex_);
      live.swap(table_);
    }
    for (auto& [handle, ctx] : live) {
      ctx->release();
    }
    live.clear();
    std::unique_lock lock(mutex_);
    if (!releasesDone_.wait_for(lock, kExitWaitLimit, [this] { return releasing_ == 0; })) {
      std::fprintf(stderr, "libwevra: %d instance releases still running at exit\n", releasing_);
    }
  }

 private:
  std::shared_ptr<CoreCtx> take_(int32_t handle) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(handle);
    if (it == table_.end()) {
      return nullptr;
    }
    std::shared_ptr<CoreCtx> ctx = std::move(it->second);
    table_.erase(it);
    return ctx;
  }

  void releaseDone_() {
    {
      std::lock_guard lock(mutex_);
      --releasing_;
    }
    releasesDone_.notify_all();
  }

  // A release joins a handful of threads; one that takes longer than this is stuck, and exit goes on.
  static constexpr std::chrono::seconds kExitWaitLimit{10};

  std::mutex mutex_;  // guards every member below
  int32_t nextHandle_ = 1;
  std::map<int32_t, std::shared_ptr<CoreCtx>> table_;
  int releasing_ = 0;  // release threads started and not yet finished
  std::condition_variable releasesDone_;
};

// Never destroyed: release threads may still be running while the process exits.
ContextHandleManager* ContextHandleManager::instance = new ContextHandleManager();

void logAdapterCall(const char* name) { LoggerManager::get_instance().info("ffi::{}", name); }

namespace {

ImOption createImOption(const ImBiz::ImOption& record) {
  ImOption option(record);
  if (record.debug()) {
    const std::string text = ImOption::redactedText(record);
    std::fprintf(stdout, "createImOption: %s\n", text.c_str());
    std::fflush(stdout);
  }
  return option;
}

void releaseAllAtExit() { ContextHandleManager::instance->releaseAllAtExit(); }

// Exit handlers run in the reverse order of registration, interleaved with the destructors of globals:
// registered once, right after the first instance is built, it runs before the globals made by then go
// (the log routing and every other process-wide object an instance builds). Registering again on every
// instance would grow the process's exit list for as long as a host opens and releases instances.
void registerExitHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The store engine registers its own exit handler, which frees its key-derivation state, the first
    // time it initialises. Initialised here, before ours is registered, it is torn down after the
    // instances' store threads have stopped instead of under them.
    if (db_utils::initialize_engine() != SQLITE_OK) {
      LoggerManager::get_instance().error("ffi: store engine not initialised");
    }
    if (std::atexit(&releaseAllAtExit) != 0) {
      LoggerManager::get_instance().error("ffi: exit handler not registered");
    }
  });
}

int32_t getImSdkContext(const ImBiz::ImOption& record) {
  auto ctx = std::make_shared<CoreCtx>(createImOption(record));
  registerExitHandlerOnce();
  return ContextHandleManager::instance->insert(std::move(ctx));
}

void replaceToken(const std::shared_ptr<CoreCtx>& ctx, const ImBiz::ReplaceTokenReq& req) {
  // The token itself never reaches a log.
  logAdapterCall("replaceToken");
  ctx->replaceToken(req.token());
}

void getContactAsync(const std::shared_ptr<CoreCtx>& ctx, int64_t reqId, const ImBiz::GetContactReq& req) {
  logAdapterCall("getContactAsync");
  ctx->getContact(reqId, req.uid());
}

void getFriendsWithLimits(const std::shared_ptr<CoreCtx>& ctx, int64_t reqId,
                          const ImBiz::GetFriendsWithLimitsReq& req) {
  logAdapterCall("getFriendsWithLimits");
  ctx->getFriendsWithLimits(reqId, req.limit());
}

// The host's contacts as store records; the local columns avatarStrUrls and originalCustomID stay empty.
void saveConatct(const std::shared_ptr<CoreCtx>& ctx, const ImBiz::SaveContactReq& req) {
  if (req.contact_size() == 0) {
    return;
  }
  std::vector<std::shared_ptr<Contact>> contacts;
  contacts.reserve(req.contact_size());
  for (const ImBiz::Contact& in : req.contact()) {
    auto c = std::make_shared<Contact>();
    c->uid = in.uid();
    c->nickname = in.nickname();
    c->signature = in.signature();
    c->customID = in.customid();
    c->customVerifyInfo = in.customverifyinfo();
    c->weiboVerifyInfo = in.weiboverifyinfo();
    c->verificationType = in.verificationtype();
    c->hasEAccountRole = in.haseaccountrole();
    c->latestChatTimestamp = in.latestchattimestamp();
    c->followStatus = in.followstatus();
    c->closeFriendsStatus = in.closefriendsstatus();
    c->followerStatus = in.followerstatus();
    c->blockStatus = in.blockstatus();
    c->shortID = in.shortid();
    c->commerceUserLevel = in.commerceuserlevel();
    c->secUserID = in.secuserid();
    c->contactName = in.contactname();
    c->mtShareable = in.mtshareable();
    c->recType = in.rectype();
    c->lastUpdateTimestamp = in.lastupdatetimestamp();
    c->enterpriseVerifyInfo = in.enterpriseverifyinfo();
    c->liveSPName = in.livespname();
    c->liveSPAvatar = in.livespavatar();
    c->imageSendExempt = in.imagesendexempt();
    c->roleTagStr = in.roletagstr();
    c->remarkName = in.remarkname();
    c->im_role_ids.assign(in.im_role_ids().begin(), in.im_role_ids().end());
    convert(c->avatar_small, in.avatar_small());
    convert(c->avatar_thumb, in.avatar_thumb());
    contacts.push_back(std::move(c));
  }
  ctx->saveContacts(std::move(contacts));
}

void updateContact(const std::shared_ptr<CoreCtx>& ctx, const ImBiz::UpdateContactReq& req) {
  auto contacts = ctx->getContactManager();
  if (!contacts) {
    return;
  }
  switch (req.type()) {
    case ImBiz::remark:
      contacts->updateContactRemark(req.uid(), req.remark());
      break;
    case ImBiz::follow_status:
      contacts->updateContactFollowStatus(req.uid(), req.follow_status());
      break;
    default:
      break;
  }
}

// Types whose operation is not in the library do nothing, like the types without a handler
// (3, 11, 16, 17, 18, 21, 22, 23, 24, 30, 31). Each operation adds its row here as it joins.
void dispatch(const std::shared_ptr<CoreCtx>& ctx, int32_t handle, int32_t type, int64_t reqId,
              const ImBiz::ImCallData& data) {
  switch (type) {
    case ImBiz::releaseImSdkContext:
      ContextHandleManager::instance->release(handle);
      break;
    case ImBiz::replaceToken:
      replaceToken(ctx, member(data, ImBiz::ImCallData::kReplaceTokenReq, &ImBiz::ImCallData::replacetokenreq));
      break;
    case ImBiz::intoStrangerBox:
      ctx->setInStrangerBox(
          member(data, ImBiz::ImCallData::kIntoStrangerBoxReq, &ImBiz::ImCallData::intostrangerboxreq).isenter());
      break;
    case ImBiz::getContactAsync:
      getContactAsync(ctx, reqId, member(data, ImBiz::ImCallData::kGetContactReq, &ImBiz::ImCallData::getcontactreq));
      break;
    case ImBiz::saveContact:
      saveConatct(ctx, member(data, ImBiz::ImCallData::kSaveContactReq, &ImBiz::ImCallData::savecontactreq));
      break;
    case ImBiz::getFriendsWithLimits:
      getFriendsWithLimits(
          ctx, reqId,
          member(data, ImBiz::ImCallData::kGetFriendsWithLimitsReq, &ImBiz::ImCallData::getfriendswithlimitsreq));
      break;
    case ImBiz::updateContact:
      updateContact(ctx, member(data, ImBiz::ImCallData::kUpdateContactReq, &ImBiz::ImCallData::updatecontactreq));
      break;
    case ImBiz::combinedSearch: {
      const auto& req = member(data, ImBiz::ImCallData::kCombinedSearchReq, &ImBiz::ImCallData::combinedsearchreq);
      ctx->combinedSearch(reqId, req.key(), req.limit());
      break;
    }
    case ImBiz::searchMsgInConv: {
      const auto& req = member(data, ImBiz::ImCallData::kSearchMsgInConvReq, &ImBiz::ImCallData::searchmsginconvreq);
      ctx->searchMsgInConv(reqId, req.key(), req.convid(), req.cursor(), req.limit());
      break;
    }
    case ImBiz::getMessageListAsync:
      ctx->getMessageList(reqId,
                          member(data, ImBiz::ImCallData::kGetMessageListReq, &ImBiz::ImCallData::getmessagelistreq));
      break;
    case ImBiz::sendCustomMessageAsync: {
      logAdapterCall("sendCustomMessageAsync");
      const auto& req = member(data, ImBiz::ImCallData::kSendMessageReq, &ImBiz::ImCallData::sendmessagereq);
      ctx->sendCustomMessage(reqId, req.convid(), req.text(), req.type(),
                             std::vector<int64_t>(req.mentionusers().begin(), req.mentionusers().end()),
                             toSharedStringMap(req.ext()), req.resend(), req.client_message_id(),
                             toReferencedMessageInfo(req.referencedmessageinfo()), toStringMap(req.monitorinfo()));
      break;
    }
    case ImBiz::createLocalCustomMessage: {
      logAdapterCall("createLocalCustomMessage");
      const auto& req = member(data, ImBiz::ImCallData::kSendMessageReq, &ImBiz::ImCallData::sendmessagereq);
      ctx->createLocalCustomMessage(reqId, req.convid(), req.text(), req.type(),
                                    std::vector<int64_t>(req.mentionusers().begin(), req.mentionusers().end()),
                                    toSharedStringMap(req.ext()), toReferencedMessageInfo(req.referencedmessageinfo()),
                                    toStringMap(req.monitorinfo()));
      break;
    }
    case ImBiz::recallMessageAsync: {
      logAdapterCall("recallMessageAsync");
      const auto& req = member(data, ImBiz::ImCallData::kRecallMessageReq, &ImBiz::ImCallData::recallmessagereq);
      ctx->recallMessage(reqId, req.convid(), req.clientid());
      break;
    }
    case ImBiz::deleteMessageAsync: {
      logAdapterCall("deleteMessageAsync");
      const auto& req = member(data, ImBiz::ImCallData::kDeleteMessageReq, &ImBiz::ImCallData::deletemessagereq);
      ctx->deleteMessage(reqId, req.convid(), req.clientid());
      break;
    }
    case ImBiz::getMessageWithClientIdAsync: {
      logAdapterCall("getMessageWithClientIdAsync");
      const auto& req =
          member(data, ImBiz::ImCallData::kGetMessageWithClientIdReq, &ImBiz::ImCallData::getmessagewithclientidreq);
      ctx->getMessageWithClientId(reqId, req.convid(), req.clientid());
      break;
    }
    case ImBiz::getMessageWithServerIdAsync: {
      logAdapterCall("getMessageWithServerIdAsync");
      const auto& req =
          member(data, ImBiz::ImCallData::kGetMessageWithServerIdReq, &ImBiz::ImCallData::getmessagewithserveridreq);
      ctx->getMessageWithServerId(reqId, req.convid(), req.serverid());
      break;
    }
    case ImBiz::modifyMessagePropertyAsync: {
      logAdapterCall("modifyMessagePropertyAsync");
      const auto& req =
          member(data, ImBiz::ImCallData::kModifyMessagePropertyReq, &ImBiz::ImCallData::modifymessagepropertyreq);
      ctx->modifyMessageProperty(reqId, req.convid(), req.clientid(), toPropertyContents(req));
      break;
    }
    case ImBiz::deleteLocalMessage: {
      logAdapterCall("deleteLocalMessage");
      const auto& req =
          member(data, ImBiz::ImCallData::kDeleteLocalMessageReq, &ImBiz::ImCallData::deletelocalmessagereq);
      ctx->deleteLocalMessage(reqId, req.convid(), req.clientid());
      break;
    }
    case ImBiz::modifyMessageLocalExt: {
      logAdapterCall("modifyMessageLocalExt");
      const auto& req =
          member(data, ImBiz::ImCallData::kModifyMsgLoaclExtReq, &ImBiz::ImCallData::modifymsgloaclextreq);
      ctx->modifyMessageLocalExt(reqId, req.convid(), req.clientid(), toSharedStringMap(req.ext()));
      break;
    }
    case ImBiz::batchModifyMessageLocalExt:
      logAdapterCall("batchModifyMessageLocalExt");
      ctx->batchModifyMessageLocalExt(
          reqId, toBatchModifyLocalExtProps(member(data, ImBiz::ImCallData::kBatchModifyMsgLoaclExtReq,
                                                   &ImBiz::ImCallData::batchmodifymsgloaclextreq)));
      break;
    case ImBiz::markMessageSendFailed: {
      const auto& req =
          member(data, ImBiz::ImCallData::kMarkMessageSendFailedReq, &ImBiz::ImCallData::markmessagesendfailedreq);
      ctx->markMessageSendFailed(reqId, req.convid(), req.clientid());
      break;
    }
    case ImBiz::getAllMsgsForMock:
      ctx->getAllMsgsForMock();
      break;
    default:
      if (!dispatchConversationCall(ctx, type, reqId, data) && !dispatchMemberCall(ctx, type, reqId, data)) {
        dispatchReadCall(ctx, type, reqId, data);
      }
      break;
  }
}

bool validBuffer(const uint8_t* buf, int32_t len) { return buf != nullptr && len >= 0; }

}  // namespace
}  // namespace wevra

using wevra::ContextHandleManager;
using wevra::LoggerManager;

extern "C" {

// Nothing may throw into the host: each entry point catches at its edge.
__attribute__((visibility("default"))) int32_t getHandle(const uint8_t* buf, int32_t len) {
  try {
    if (!wevra::validBuffer(buf, len)) {
      return -1;
    }
    ImBiz::GetCtxHandleReq req;
    if (!req.ParseFromArray(buf, len)) {
      return -1;
    }
    const ImBiz::ImOption& record = req.has_imoption() ? req.imoption() : ImBiz::ImOption::default_instance();
    const int32_t handle = wevra::getImSdkContext(record);
    auto ctx = ContextHandleManager::instance->get(handle);
    if (!ctx) {
      return -1;
    }
    if (req.needpreinit() && !record.userid().empty() && !record.localpath().empty()) {
      ctx->preInit();
    }
    return handle;
  } catch (const std::exception& e) {
    LoggerManager::get_instance().error("ffi::getHandle error, {}", e.what());
  } catch (...) {
    LoggerManager::get_instance().error("ffi::getHandle error, unknown exception");
  }
  return -1;
}

__attribute__((visibility("default"))) int32_t init(int32_t handle, const uint8_t* buf, int32_t len,
                                                    wevra::ImSdkCallback callback) {
  try {
    if (!wevra::validBuffer(buf, len)) {
      return -1;
    }
    ImBiz::ImOption record;
    if (callback == nullptr || !record.ParseFromArray(buf, len)) {
      return -1;
    }
    auto ctx = ContextHandleManager::instance->get(handle);
    if (!ctx) {
      return -1;
    }
    if (!ctx->initWith(wevra::createImOption(record), callback)) {
      return -1;
    }
    return handle;
  } catch (const std::exception& e) {
    LoggerManager::get_instance().error("ffi::init error, {}", e.what());
  } catch (...) {
    LoggerManager::get_instance().error("ffi::init error, unknown exception");
  }
  return -1;
}

__attribute__((visibility("default"))) void call(const uint8_t* buf, int32_t len) {
  try {
    if (buf == nullptr) {
      LoggerManager::get_instance().error("ffi::call error, buf is nullptr");
      return;
    }
    if (len < 0) {
      LoggerManager::get_instance().error("ffi::call error, invalid len {}", len);
      return;
    }
    ImBiz::ImCall imCall;
    if (!imCall.ParseFromArray(buf, len)) {
      LoggerManager::get_instance().error("ffi::call error, parse pb failed");
      return;
    }
    auto ctx = ContextHandleManager::instance->get(imCall.context());
    if (!ctx) {
      return;
    }
    const int32_t type = static_cast<int32_t>(imCall.type());
    if (type < 1 || type > 61) {
      return;
    }
    wevra::dispatch(ctx, imCall.context(), type, static_cast<int64_t>(imCall.reqid()), imCall.data());
  } catch (const std::exception& e) {
    LoggerManager::get_instance().error("ffi::call error, {}", e.what());
  } catch (...) {
    LoggerManager::get_instance().error("ffi::call error, unknown exception");
  }
}

}  // extern "C"
