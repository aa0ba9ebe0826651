#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/core/base_class.h"
#include "sdk/core/imoption.h"

namespace wevra {

class CoreEventbus;

// The host's callback: one serialized notification record per call. The buffer is allocated with
// new[] at exactly `size` bytes and belongs to the host from the call on (it frees it with delete[]).
using ImSdkCallback = void (*)(uint64_t size, void* data);

// Monitoring indicator keys, shared by every service that reports one.
inline const std::string COMMON_KEY_PREFIX = "nolva_im_pc_";
inline const std::string KEY_WS_ONLINE_STATE = COMMON_KEY_PREFIX + "ws_online_state";
inline const std::string KEY_WS_CONNECT_SUCCESS_RATE = COMMON_KEY_PREFIX + "ws_connect_success_rate";
inline const std::string KEY_MSG_DB_INIT_STATE = COMMON_KEY_PREFIX + "msg_db_init_state";
inline const std::string KEY_CONTACT_DB_INIT_STATE = COMMON_KEY_PREFIX + "contact_db_init_state";
inline const std::string KEY_MESSAGE_COMPLETE_RATE = COMMON_KEY_PREFIX + "message_complete_rate";
inline constexpr const char* kImSdkInfoKey = "im_sdk_info";

// One instance of the library: its options, its service registry and its life from construction to
// release. Held by shared pointer in the handle table; services keep only a plain pointer to it, so
// anything that may run after release has finished (network answers, timers of other owners) must
// hold a weak reference from weakFromThis() or test the released flag under a strong one.
class CoreCtx : public IContext, public std::enable_shared_from_this<CoreCtx> {
 public:
  explicit CoreCtx(const ImOption& option);
  // Releases first when nobody did, so that no pool thread outlives the context.
  ~CoreCtx();

  CoreCtx(const CoreCtx&) = delete;
  CoreCtx& operator=(const CoreCtx&) = delete;

  // Replaces the options record; every later read sees the new one.
  void updateOption(const ImOption& option);
  // Hands the host callback to the event bus, replacing an earlier one.
  void setCallback(ImSdkCallback callback);

  // False when the store start-up was already asked for with another user id or local path than
  // `option` names: the stores of one user never serve another.
  bool acceptsStoreIdentity(const ImOption& option) const;
  // The host's init as one step: refuses (false, nothing changed) options that name other stores than
  // the ones already asked for, else updateOption, setCallback and init in this order.
  bool initWith(const ImOption& option, ImSdkCallback callback);

  // Posts the early store start-up. Returns at once.
  void preInit();
  // Posts the start-up tasks, once per context; a later call only returns.
  void init();
  // Stops the instance's work; runs on the release thread. Safe to call more than once.
  void release();

  bool isCoreCtxRelease() const { return released_.load(std::memory_order_acquire); }
  // The context's own record; the record guards its own reads against replacement.
  ImOption* getOption() { return &option_; }
  const ImOption* getOption() const { return &option_; }

  std::string getCurConvId() const;
  void setCurConvId(const std::string& convId);
  bool inStrangerBox() const { return inStrangerBox_.load(std::memory_order_acquire); }
  void setInStrangerBox(bool inBox) { inStrangerBox_.store(inBox, std::memory_order_release); }

  std::weak_ptr<CoreCtx> weakFromThis() { return weak_from_this(); }

  // Monitoring: dropped once release has begun.
  void reportEvent(const std::string& eventName, const std::string& params);
  void reportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status, const std::string& extra);
  // The indicator "im_sdk_info" with the number of stored conversations.
  void reportIMSDKInfo();
  // Stores a new token when the options use one and restarts the long connection; false otherwise.
  bool replaceToken(std::string token);

  // Host operations of messages, conversations, boxes, contacts, search and join applications, and
  // the accessors of the member, contact and conversation managers, join here with their services.

 private:
  struct StoreIdentity {
    std::string userId;
    std::string localPath;
  };

  void buildServices_();
  void setUpDebugLog_();
  void claimStoreIdentity_();
  void postInMisc_(std::function<void()> task);
  void startUpTaskOne_();
  void startUpTaskTwo_();
  // The conversation count of the storage facade; empty until the storage facade is registered.
  std::optional<int32_t> countOfAllConvs_();

  ImOption option_;
  std::atomic<bool> released_{false};
  mutable std::mutex curConvLock_;  // guards curConvId_
  std::string curConvId_;
  std::atomic<bool> inStrangerBox_{false};

  std::mutex initLock_;  // makes the store check and the option replacement of one init one step
  std::atomic<bool> started_{false};
  std::once_flag releaseOnce_;
  mutable std::mutex storeIdentityLock_;  // guards storeIdentity_
  std::optional<StoreIdentity> storeIdentity_;
};

}  // namespace wevra
