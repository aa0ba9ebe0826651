#pragma once

#include <cstdint>
#include <string>

namespace wevra {

// The monitoring sinks the context hands reports to. Implemented by the event bus, which sits above the
// context's own module; the context finds it under ServiceIdentity::kCoreEventbus at each report.
class HostReportSink {
 public:
  virtual ~HostReportSink() = default;
  virtual void onReportEvent(const std::string& eventName, const std::string& params) = 0;
  virtual void onReportCoreTechnicalIndicators(int32_t type, const std::string& key, int32_t status,
                                               const std::string& extra) = 0;
};

}  // namespace wevra
