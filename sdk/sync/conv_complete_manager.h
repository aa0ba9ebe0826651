#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/core/base_class.h"
#include "sdk/sync/sync_hooks.h"

namespace wevra {

class DatabaseManager;

// One conversation as the server's check list names it.
struct ConvCheckInfo {
  int64_t shortId = 0;
  std::string convId;
  int32_t convType = 0;
};

// The JSON form used in log lines.
void to_json(nlohmann::json& json, const ConvCheckInfo& info);

// At most once a day, at cold launch, compares the conversations the server lists for the user (command
// 2046, up to five pages) with the store; the missing ones are fetched by id (command 610), merged, and
// their newest 50 messages pulled (command 301). The number the repair brought in is reported as the
// monitoring event "conv_complete_rate".
class ConvCompleteManager : public IWithContext,
                            public ISyncConvComplete,
                            public std::enable_shared_from_this<ConvCompleteManager> {
 public:
  static constexpr int64_t kCheckIntervalSec = 86401;
  static constexpr int32_t kMaxPages = 5;
  static constexpr int32_t kHistoryLimit = 50;
  static inline const std::string kCheckTimeKey = "kCheckConvCompleteTimeStamp";

  // checkIntervalSec: a run needs at least this many seconds since the last stored time.
  ConvCompleteManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database,
                      int64_t checkIntervalSec = kCheckIntervalSec);
  ~ConvCompleteManager() override = default;
  ConvCompleteManager(const ConvCompleteManager&) = delete;
  ConvCompleteManager& operator=(const ConvCompleteManager&) = delete;

  // Posts the gate and the check to the misc pool; returns at once.
  void checkConvComplete() override;
  // The gate and the check on the calling thread.
  void checkNow();

 private:
  using CheckList = std::map<std::string, ConvCheckInfo>;

  void _check();
  // True when the server answered (status 0 or 200).
  bool _batchGetLeakConvs(const CheckList& leaks);
  void _report(int32_t count);
  CheckList missingFrom_(const CheckList& server) const;
  bool released_() const;

  const std::shared_ptr<DatabaseManager> database_;
  const int64_t checkIntervalSec_;
};

}  // namespace wevra
