#pragma once
// The host callback of an instance built inside the test process: every event the instance raised, in
// order, and waits on them (30 s at most; the limit only keeps a broken case from hanging). The callback is a
// plain function, so each test file keeps one inbox of its own: `class HostEvents : public
// EventInbox<HostEvents> {};`. Only for tests that link the library's archives (it reads the host schema).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "imbiz.pb.h"

namespace wevra::test {

// Takes a notification the library handed the host callback: parses it and frees its buffer, which the host
// owns and frees with the array form. False when the bytes do not parse.
inline bool takeNotify(uint64_t size, void* data, ImBiz::ImSDKNotify& notify) {
  auto* bytes = static_cast<uint8_t*>(data);
  const bool parsed = notify.ParseFromArray(bytes, static_cast<int>(size));
  delete[] bytes;
  return parsed;
}

template <class Tag>
class EventInbox {
 public:
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = takeNotify(size, data, notify);
    std::lock_guard lock(mutex_());
    if (parsed && notify.type() == ImBiz::event) got_().push_back(notify.eventdata());
    changed_().notify_all();
  }
  static void reset() {
    std::lock_guard lock(mutex_());
    got_().clear();
  }
  static std::vector<ImBiz::ImEventData> all() {
    std::lock_guard lock(mutex_());
    return got_();
  }
  // The events of `type` so far.
  static std::vector<ImBiz::ImEventData> of(int32_t type) {
    std::vector<ImBiz::ImEventData> found;
    for (const auto& event : all()) {
      if (event.type() == type) found.push_back(event);
    }
    return found;
  }
  // Waits until `count` events satisfy `match`; false after the limit. `match` runs under the lock.
  static bool waitForCount(const std::function<bool(const ImBiz::ImEventData&)>& match, size_t count) {
    std::unique_lock lock(mutex_());
    return changed_().wait_for(
        lock, kWait_, [&] { return static_cast<size_t>(std::count_if(got_().begin(), got_().end(), match)) >= count; });
  }
  // Waits until an event satisfies `match`; false after the limit.
  static bool waitFor(const std::function<bool(const ImBiz::ImEventData&)>& match) { return waitForCount(match, 1); }
  // Waits until an event of `type` came; false after the limit.
  static bool waitFor(int32_t type) {
    return waitFor([type](const ImBiz::ImEventData& event) { return event.type() == type; });
  }
  // Everything received up to the first event of type `last` (all received so far, after the limit).
  static std::vector<ImBiz::ImEventData> until(ImBiz::ImSDKEventType last) {
    std::unique_lock lock(mutex_());
    changed_().wait_for(lock, kWait_, [&] {
      return std::any_of(got_().begin(), got_().end(), [last](const auto& event) { return event.type() == last; });
    });
    return got_();
  }

 private:
  static constexpr auto kWait_ = std::chrono::seconds(30);

  // Never destroyed: an event may still arrive while the process runs its static destructors.
  static std::mutex& mutex_() {
    static auto* mutex = new std::mutex;
    return *mutex;
  }
  static std::condition_variable& changed_() {
    static auto* changed = new std::condition_variable;
    return *changed;
  }
  static std::vector<ImBiz::ImEventData>& got_() {
    static auto* got = new std::vector<ImBiz::ImEventData>;
    return *got;
  }
};

}  // namespace wevra::test
