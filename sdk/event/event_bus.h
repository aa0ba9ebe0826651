#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "imbiz.pb.h"
#include "sdk/core/base_class.h"
#include "sdk/core/core_context.h"
#include "sdk/db/db_hooks.h"
#include "sdk/net/ws_push_sink.h"

namespace wevra {

// The only way out of the library towards the host. Every answer and event becomes one serialized
// ImSDKNotify handed to the host callback on the instance's callback pool: one thread, posting order.
// Raising threads only copy their arguments into a task; records are built and serialized there.
class CoreEventbus : public IWithContext,
                     public IDbTimeMeasure,
                     public WsEventSink,
                     public std::enable_shared_from_this<CoreEventbus> {
 public:
  using Task = std::function<void()>;
  // Sets one member of the payload, handing it a record the function owns.
  using FillFunc = std::function<void(ImBiz::ImCallbackResp*)>;

  static constexpr uint64_t kIndicatorDelayMs = 5000;

  explicit CoreEventbus(CoreCtx* ctx);
  ~CoreEventbus() override = default;

  void setCallback(ImSdkCallback callback);
  ImSdkCallback getCallback() const;

  // Dropped unrun when no callback is installed, the bus has no context or the pools are gone.
  void postCallback(Task task);
  void postCallbackWithDelay(Task task, uint64_t delayMs);

  // Answers one host call; the fill function runs on the callback thread.
  void onCommonCallback(int64_t reqId, FillFunc fill);
  void onCommonCallback_(int64_t reqId, const FillFunc& fill);
  void onEventCallback_(ImBiz::ImSDKEventType type, const FillFunc& fill);

  // Start-up milestones reported by the data-init event; an empty label is ignored.
  void onTimeMeasure(std::string label, std::string value) override;
  std::map<std::string, std::string> timeMeasures() const;

  // Monitoring sinks of the context: the event goes out at once, the indicator 5,000 ms later.
  void onReportEvent(const std::string& eventName, const std::string& params);
  void onReportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status, const std::string& extra);
  // The end of the first synchronisation, with every time measure in label order.
  void onDataInit(bool isSuccess, const std::string& error);

  // Long-connection events: every state change, and frames that belong to neither the IM nor the
  // business service.
  void onWsConnectStatusChange(int32_t status) override;
  void onReceiveQuorlaneMessage(const std::string& quorlaneMessage) override;

  static std::string IMSDKCallTypeToString(ImBiz::ImSDKCallType type);
  static std::string ImSDKEventTypeToString(ImBiz::ImSDKEventType type);

 private:
  void deliver_(const ImBiz::ImSDKNotify& notify);
  // Posts a task that builds the event's payload on the callback thread.
  void raiseEvent_(ImBiz::ImSDKEventType type, FillFunc fill, uint64_t delayMs = 0);

  std::atomic<ImSdkCallback> callback_{nullptr};
  mutable std::mutex timeMeasureLock_;  // guards timeMeasures_
  std::map<std::string, std::string> timeMeasures_;
};

}  // namespace wevra
