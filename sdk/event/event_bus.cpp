#include "sdk/event/event_bus.h"

#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "sdk/core/logger_manager.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/utils/utf8_text.h"

namespace wevra {
namespace {

// Names for log lines, letter for letter as the host schema spells them. Types absent here read
// "unknown"; the tables are deliberately not complete.
const std::unordered_map<int, std::string> kCallTypeNames = {
    {0, "ImSDKCallType_invalid"},
    {1, "getMessageListAsync"},
    {2, "sendCustomMessageAsync"},
    {4, "recallMessageAsync"},
    {5, "deleteMessageAsync"},
    {6, "getMessageWithClientIdAsync"},
    {7, "getMessageWithServerIdAsync"},
    {8, "createConversation"},
    {9, "deleteConversation"},
    {10, "leaveConversation"},
    {12, "addConversationParticipants"},
    {13, "removeConversationParticipants"},
    {14, "markConversationRead"},
    {15, "getContactAsync"},
    {19, "saveContact"},
    {20, "getFriendsWithLimits"},
    {25, "releaseImSdkContext"},
    {26, "getUserAllConversationList"},
    {27, "createLocalCustomMessage"},
    {28, "modifyMessagePropertyAsync"},
    {29, "fetchOrUpdateConversation"},
    {32, "deleteLocalMessage"},
    {33, "modifyMessageLocalExt"},
    {34, "batchModifyMessageLocalExt"},
    {36, "replaceToken"},
    {37, "loadMoreConversationsWithSortOrder"},
    {38, "getConvAndLastMsg"},
    {39, "sendApplyJoinGroup"},
    {40, "ackApplyJoinGroup"},
    {41, "getAuditList"},
    {42, "getAuditUnread"},
    {43, "clearAuditUnread"},
    {45, "getConversationMemberList"},
};

const std::unordered_map<int, std::string> kEventTypeNames = {
    {0, "ImSDKEventType_invalid"},
    {1, "onSdkInit"},
    {2, "onDataInit"},
    {3, "onContactsUpdate"},
    {5, "onUpsertMessage"},
    {6, "onDeleteMessage"},
    {7, "onNewMessage"},
    {9, "onDeleteConversation"},
    {10, "reportCallback"},
    {12, "onCreatConversationCallback"},
    {13, "onUpdateConversationCallback"},
    {14, "onReceiveQuorlaneMessageCallback"},
    {16, "onUpdateConversationMemberCallback"},
    {17, "onUpdateConversationMinIndex"},
    {18, "onBatchUpdateMessages"},
    {19, "onTimeMeasure"},
    {20, "onUpdateTotalUnreadCountInfo"},
    {21, "onFirstLoadConversations"},
    {25, "onWsConnectStatusChange"},
    {26, "onConversaationReadStatusChange"},
};

// The innermost hold of this thread, whichever bus it holds for.
thread_local CoreEventbus::HeldEvents* tHeld = nullptr;

std::string nameOf(const std::unordered_map<int, std::string>& table, int value) {
  auto it = table.find(value);
  return it == table.end() ? "unknown" : it->second;
}

}  // namespace

CoreEventbus::CoreEventbus(CoreCtx* ctx) : IWithContext(ctx) {}

void CoreEventbus::setCallback(ImSdkCallback callback) { callback_.store(callback, std::memory_order_release); }

ImSdkCallback CoreEventbus::getCallback() const { return callback_.load(std::memory_order_acquire); }

void CoreEventbus::postCallback(Task task) { keepOrPost_(std::move(task), HeldEvents::Kind::kEvent); }

void CoreEventbus::postMessageEvent_(Task task) { keepOrPost_(std::move(task), HeldEvents::Kind::kMessageEvent); }

void CoreEventbus::afterCommit(Task action) {
  if (!action) {
    return;
  }
  keepOrPost_(std::move(action), HeldEvents::Kind::kAction);
}

void CoreEventbus::keepOrPost_(Task task, HeldEvents::Kind kind) {
  if (tHeld != nullptr && tHeld->bus_.get() == this) {
    tHeld->kept_.push_back({std::move(task), kind});
    return;
  }
  if (kind != HeldEvents::Kind::kAction) {
    postCallbackWithDelay(std::move(task), 0);
    return;
  }
  // Nothing may escape into the unit's thread from an effect that belongs to another service.
  try {
    task();
  } catch (const std::exception& e) {
    LoggerManager::get_instance().error("CoreEventbus::afterCommit action failed: {}", e.what());
  } catch (...) {
    LoggerManager::get_instance().error("CoreEventbus::afterCommit action failed");
  }
}

void CoreEventbus::postCallbackWithDelay(Task task, uint64_t delayMs) {
  // Nothing is queued for a host that has not installed its callback yet: it would never ask for it.
  if (getCallback() == nullptr || getContext_() == nullptr) {
    return;
  }
  auto pools = resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
  if (!pools) {
    return;
  }
  // The pools are joined before the bus can go, but a weak reference keeps a task that somehow
  // outlives it from touching a freed bus.
  std::weak_ptr<CoreEventbus> weakSelf = weak_from_this();
  pools->postInCallbackPool(
      [weakSelf, task = std::move(task)] {
        if (auto self = weakSelf.lock()) {
          task();
        }
      },
      delayMs);
}

CoreEventbus::HeldEvents::HeldEvents(std::shared_ptr<CoreEventbus> bus) : bus_(std::move(bus)) {
  if (bus_) {
    outer_ = tHeld;
    tHeld = this;
    holding_ = true;
  }
}

CoreEventbus::HeldEvents::~HeldEvents() { end_(); }

void CoreEventbus::HeldEvents::end_() {
  if (holding_) {
    tHeld = outer_;
    holding_ = false;
  }
}

void CoreEventbus::afterCommitOn(const std::shared_ptr<CoreEventbus>& bus, Task action) {
  if (bus) {
    bus->afterCommit(std::move(action));
  } else if (action) {
    action();
  }
}

void CoreEventbus::HeldEvents::release() { pass_(true); }

void CoreEventbus::HeldEvents::releaseMessageEventsOnly() { pass_(false); }

void CoreEventbus::HeldEvents::pass_(bool all) {
  end_();
  // An outer hold gets each one with its kind, so its own release can still tell them apart.
  for (auto& kept : std::exchange(kept_, {})) {
    if (all || kept.kind == Kind::kMessageEvent) {
      bus_->keepOrPost_(std::move(kept.task), kept.kind);
    }
  }
}

void CoreEventbus::onCommonCallback(int64_t reqId, FillFunc fill) {
  postCallback([this, reqId, fill = std::move(fill)] { onCommonCallback_(reqId, fill); });
}

void CoreEventbus::onCommonCallback_(int64_t reqId, const FillFunc& fill) {
  ImBiz::ImSDKNotify notify;
  notify.set_type(ImBiz::callback);
  ImBiz::ImCallback* callback = notify.mutable_callbackdata();
  // The host sent a 32-bit id; its low half is exactly what it sent, negative values included.
  callback->set_reqid(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(reqId))));
  ImBiz::ImCallbackResp* resp = callback->mutable_resp();
  if (fill) {
    fill(resp);
  } else {
    LoggerManager::get_instance().error("onCommonCallback_ not set data callback {}", reqId);
  }
  deliver_(notify);
}

void CoreEventbus::onEventCallback_(ImBiz::ImSDKEventType type, const FillFunc& fill) {
  ImBiz::ImSDKNotify notify;
  notify.set_type(ImBiz::event);
  ImBiz::ImEventData* event = notify.mutable_eventdata();
  event->set_type(type);
  ImBiz::ImCallbackResp* resp = event->mutable_resp();
  if (fill) {
    fill(resp);
  } else {
    LoggerManager::get_instance().error("onEventCallback_ not set data callback {}", static_cast<int>(type));
  }
  deliver_(notify);
}

void CoreEventbus::deliver_(ImBiz::ImSDKNotify& notify) {
  // Server texts reach the record as they came; a strict host decoder would refuse the whole record for
  // one ill-formed sequence, so every text field is made well-formed here, once, for every kind.
  makeTextFieldsValidUtf8(notify);
  const size_t size = notify.ByteSizeLong();
  // The host owns the buffer from the call on and frees it with delete[]; it must be exactly this size.
  auto* bytes = new (std::nothrow) uint8_t[size];
  if (bytes == nullptr) {
    LoggerManager::get_instance().error("CoreEventbus::deliver_, no memory for {} bytes", size);
    return;
  }
  if (!notify.SerializePartialToArray(bytes, static_cast<int>(size))) {
    LoggerManager::get_instance().error("CoreEventbus::deliver_, serialize failed");
    delete[] bytes;
    return;
  }
  // Read again now: a later init may have replaced the callback since the task was posted.
  ImSdkCallback callback = getCallback();
  if (callback == nullptr) {
    delete[] bytes;
    return;
  }
  callback(static_cast<uint64_t>(size), bytes);
}

void CoreEventbus::raiseEvent_(ImBiz::ImSDKEventType type, FillFunc fill, uint64_t delayMs) {
  postCallbackWithDelay([this, type, fill = std::move(fill)] { onEventCallback_(type, fill); }, delayMs);
}

void CoreEventbus::onTimeMeasure(std::string label, std::string value) {
  if (label.empty()) {
    return;
  }
  std::lock_guard lock(timeMeasureLock_);
  timeMeasures_[std::move(label)] = std::move(value);
}

std::map<std::string, std::string> CoreEventbus::timeMeasures() const {
  std::lock_guard lock(timeMeasureLock_);
  return timeMeasures_;
}

void CoreEventbus::onReportEvent(const std::string& eventName, const std::string& params) {
  raiseEvent_(ImBiz::onReportEvent, [eventName, params](ImBiz::ImCallbackResp* resp) {
    ImBiz::ReportEventParams* record = resp->mutable_onreportevent();
    record->set_eventname(eventName);
    record->set_params(params);
  });
}

void CoreEventbus::onReportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status,
                                                   const std::string& extra) {
  raiseEvent_(
      ImBiz::reportCallback,
      [type, key, status, extra](ImBiz::ImCallbackResp* resp) {
        ImBiz::OnReportResp* record = resp->mutable_reportresp();
        record->set_type(type);
        record->set_key(key);
        record->set_status(status);
        record->set_extra(extra);
      },
      kIndicatorDelayMs);
}

void CoreEventbus::onDataInit(bool isSuccess, const std::string& error) {
  raiseEvent_(ImBiz::onDataInit, [this, isSuccess, error](ImBiz::ImCallbackResp* resp) {
    ImBiz::OnDataInitResp* record = resp->mutable_datainitresp();
    record->set_issuccess(isSuccess);
    record->set_error(error);
    const std::map<std::string, std::string> measures = timeMeasures();
    std::string logged;
    for (const auto& [label, time] : measures) {
      ImBiz::OnTimeMeasureResp* entry = record->add_timemeasureresult();
      entry->set_lable(label);
      entry->set_time(time);
      logged += fmt::format("{}={} ", label, time);
    }
    LoggerManager::get_instance().info("CoreEventbus::onTimeMeasure : {}", logged);
  });
}

void CoreEventbus::onWsConnectStatusChange(int32_t status) {
  raiseEvent_(ImBiz::onWsConnectStatusChange,
              [status](ImBiz::ImCallbackResp* resp) { resp->mutable_wsconnectstatuschangeresp()->set_status(status); });
}

void CoreEventbus::onReceiveQuorlaneMessage(const std::string& quorlaneMessage) {
  raiseEvent_(ImBiz::onReceiveQuorlaneMessageCallback, [quorlaneMessage](ImBiz::ImCallbackResp* resp) {
    auto record = std::make_unique<ImBiz::QuorlaneMessage>();
    // The frame's payload is opaque to the library and may be binary, which the schema's text field
    // cannot vouch for: whatever was read is passed on, as the host knows its own payloads.
    (void)record->ParseFromString(quorlaneMessage);
    resp->set_allocated_quorlanemessage(record.release());
  });
}

std::string CoreEventbus::IMSDKCallTypeToString(ImBiz::ImSDKCallType type) {
  return nameOf(kCallTypeNames, static_cast<int>(type));
}

std::string CoreEventbus::ImSDKEventTypeToString(ImBiz::ImSDKEventType type) {
  return nameOf(kEventTypeNames, static_cast<int>(type));
}

}  // namespace wevra
