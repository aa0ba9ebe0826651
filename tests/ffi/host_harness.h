#pragma once
// A host for tests: loads libwevra.so with dlopen and speaks to it only through the three entry
// points. Records are written and read in the protobuf wire format by hand, since linking the schema
// code here would register the same schema files a second time in the process.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace wevra::test {

// Builder of one record in the wire format.
class Wire {
 public:
  Wire& varint(uint32_t field, uint64_t value) {
    key_(field, 0);
    putVarint_(value);
    return *this;
  }
  Wire& bytes(uint32_t field, const std::string& value) {
    key_(field, 2);
    putVarint_(value.size());
    out_ += value;
    return *this;
  }
  Wire& record(uint32_t field, const Wire& nested) { return bytes(field, nested.out_); }

  const std::string& str() const { return out_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(out_.data()); }
  int32_t size() const { return static_cast<int32_t>(out_.size()); }

 private:
  void key_(uint32_t field, uint32_t wireType) { putVarint_((static_cast<uint64_t>(field) << 3) | wireType); }
  void putVarint_(uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  std::string out_;
};

// One record read back: varint fields and length-delimited fields by number (last value wins).
struct Fields {
  std::map<uint32_t, uint64_t> varints;
  std::map<uint32_t, std::string> bytes;

  // Throws on anything but varint, 64-bit, length-delimited and 32-bit fields.
  static Fields parse(const std::string& in) {
    Fields fields;
    walk(
        in, [&](uint32_t field, uint64_t value) { fields.varints[field] = value; },
        [&](uint32_t field, std::string value) { fields.bytes[field] = std::move(value); });
    return fields;
  }

  // Every length-delimited value of `field`, in order: the entries of a repeated record or of a map, of
  // which `parse` keeps only the last. Throws as `parse` does.
  static std::vector<std::string> repeated(const std::string& in, uint32_t field) {
    std::vector<std::string> out;
    walk(
        in, [](uint32_t, uint64_t) {},
        [&](uint32_t number, std::string value) {
          if (number == field) out.push_back(std::move(value));
        });
    return out;
  }

  // Calls onVarint or onBytes for each varint and length-delimited field, in order.
  template <class OnVarint, class OnBytes>
  static void walk(const std::string& in, OnVarint onVarint, OnBytes onBytes) {
    size_t pos = 0;
    auto readVarint = [&]() {
      uint64_t value = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= in.size()) throw std::runtime_error("truncated varint");
        const auto byte = static_cast<uint8_t>(in[pos++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
      }
      throw std::runtime_error("varint too long");
    };
    while (pos < in.size()) {
      const uint64_t key = readVarint();
      const auto field = static_cast<uint32_t>(key >> 3);
      switch (key & 7) {
        case 0:
          onVarint(field, readVarint());
          break;
        case 1:
          pos += 8;
          break;
        case 2: {
          const uint64_t len = readVarint();
          if (len > in.size() - pos) throw std::runtime_error("truncated field");
          onBytes(field, in.substr(pos, len));
          pos += len;
          break;
        }
        case 5:
          pos += 4;
          break;
        default:
          throw std::runtime_error("bad wire type");
      }
    }
    if (pos != in.size()) throw std::runtime_error("truncated fixed field");
  }

  int64_t signedVarint(uint32_t field) const {
    auto it = varints.find(field);
    return it == varints.end() ? 0 : static_cast<int64_t>(it->second);
  }
  Fields record(uint32_t field) const {
    auto it = bytes.find(field);
    return it == bytes.end() ? Fields{} : parse(it->second);
  }
  bool has(uint32_t field) const { return varints.count(field) != 0 || bytes.count(field) != 0; }
};

// The bytes of length-delimited field `field` of a record; empty when the record has none.
inline std::string text(const Fields& record, uint32_t field) {
  auto it = record.bytes.find(field);
  return it == record.bytes.end() ? std::string() : it->second;
}

// Field numbers of the host schema records the tests write or read.
namespace wire {
constexpr uint32_t kHandleReqNeedPreInit = 1;
constexpr uint32_t kHandleReqOption = 2;
constexpr uint32_t kOptionUserId = 2;
constexpr uint32_t kOptionToken = 3;
constexpr uint32_t kOptionLocalPath = 10;
constexpr uint32_t kOptionApiUrl = 17;
constexpr uint32_t kOptionQuorlaneUrl = 18;
constexpr uint32_t kOptionUseToken = 27;
constexpr uint32_t kCallType = 1;
constexpr uint32_t kCallReqId = 2;
constexpr uint32_t kCallContext = 3;
constexpr uint32_t kCallData = 4;
constexpr uint32_t kDataPullUserMessagesReq = 25;
constexpr uint32_t kDataReplaceTokenReq = 33;
constexpr uint32_t kDataIntoStrangerBoxReq = 53;
constexpr uint32_t kNotifyType = 1;
constexpr uint32_t kNotifyEventData = 2;
constexpr uint32_t kNotifyCallbackData = 3;
constexpr uint32_t kEventType = 1;
constexpr uint32_t kEventResp = 2;
constexpr uint32_t kRespReport = 22;
constexpr uint32_t kRespWsConnectStatus = 44;
constexpr uint32_t kReportType = 1;
constexpr uint32_t kReportKey = 2;
constexpr uint32_t kReportStatus = 3;
constexpr uint32_t kReportExtra = 4;
constexpr int32_t kEventReport = 10;
constexpr int32_t kEventWsConnectStatus = 25;
constexpr uint32_t kReleaseType = 25;
}  // namespace wire

inline Wire imCall(int32_t type, int32_t handle, int32_t reqId = 0, const Wire* data = nullptr) {
  Wire call;
  // Negative numbers travel as ten-byte varints, as protobuf writes them.
  call.varint(wire::kCallType, static_cast<uint64_t>(static_cast<int64_t>(type)))
      .varint(wire::kCallReqId, static_cast<uint64_t>(static_cast<int64_t>(reqId)))
      .varint(wire::kCallContext, static_cast<uint64_t>(static_cast<int64_t>(handle)));
  if (data != nullptr) {
    call.record(wire::kCallData, *data);
  }
  return call;
}

using HostCallback = void (*)(uint64_t size, void* data);

// The library, loaded once per test program and never unloaded: release threads may outlive a test,
// and a second load after an unload would register the library's schemas again in the shared protobuf
// runtime, which aborts.
class Library {
 public:
  using GetHandleFn = int32_t (*)(const uint8_t*, int32_t);
  using InitFn = int32_t (*)(int32_t, const uint8_t*, int32_t, HostCallback);
  using CallFn = void (*)(const uint8_t*, int32_t);

  static Library& get() {
    static Library library;
    return library;
  }

  int32_t getHandle(const Wire& req) const { return getHandle_(req.data(), req.size()); }
  int32_t getHandleRaw(const uint8_t* buf, int32_t len) const { return getHandle_(buf, len); }
  int32_t init(int32_t handle, const Wire& option, HostCallback callback) const {
    return init_(handle, option.data(), option.size(), callback);
  }
  int32_t initRaw(int32_t handle, const uint8_t* buf, int32_t len, HostCallback callback) const {
    return init_(handle, buf, len, callback);
  }
  void call(const Wire& req) const { call_(req.data(), req.size()); }
  void callRaw(const uint8_t* buf, int32_t len) const { call_(buf, len); }

  void release(int32_t handle) const { call(imCall(wire::kReleaseType, handle)); }

  // Release runs on a thread of its own; once the handle is out of the table init refuses it.
  // Returns false when that did not happen within a generous bound.
  // `option` must be one the instance accepts while it lives.
  bool waitUntilReleased(int32_t handle, const Wire& option, HostCallback callback) const {
    return eventually([&] { return init(handle, option, callback) == -1; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(1));
  }

 private:
  Library() {
    const char* dir = std::getenv("WEVRA_LIB_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/libwevra.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
      error_ = std::string("cannot load libwevra.so: ") + dlerror();
      return;
    }
    getHandle_ = reinterpret_cast<GetHandleFn>(dlsym(handle_, "getHandle"));
    init_ = reinterpret_cast<InitFn>(dlsym(handle_, "init"));
    call_ = reinterpret_cast<CallFn>(dlsym(handle_, "call"));
    if (getHandle_ == nullptr || init_ == nullptr || call_ == nullptr) {
      error_ = "libwevra.so lacks an entry point";
    }
  }

 public:
  // Empty when the library loaded with its three entry points.
  const std::string& error() const { return error_; }

 private:
  std::string error_;

  void* handle_ = nullptr;
  GetHandleFn getHandle_ = nullptr;
  InitFn init_ = nullptr;
  CallFn call_ = nullptr;
};

struct Notification {
  std::thread::id thread;
  std::string bytes;
};

// One host event as the callback received it: its type, its ImCallbackResp bytes and their fields, and the
// thread it arrived on.
struct ReceivedEvent {
  int32_t type = 0;
  std::string respBytes;
  Fields resp;
  std::thread::id thread;
};

// The events among what the callback received, in arrival order.
inline std::vector<ReceivedEvent> receivedEvents(const std::vector<Notification>& received) {
  std::vector<ReceivedEvent> events;
  for (const Notification& n : received) {
    const Fields notify = Fields::parse(n.bytes);
    if (!notify.has(wire::kNotifyEventData)) continue;
    const Fields data = notify.record(wire::kNotifyEventData);
    std::string respBytes = text(data, wire::kEventResp);
    Fields resp = Fields::parse(respBytes);
    events.push_back(
        {static_cast<int32_t>(data.signedVarint(wire::kEventType)), std::move(respBytes), std::move(resp), n.thread});
  }
  return events;
}

// What one host callback received. The callback is a plain function, so each slot has its own.
template <int Slot>
class Inbox {
 public:
  static void callback(uint64_t size, void* data) {
    auto* bytes = static_cast<uint8_t*>(data);
    Notification n{std::this_thread::get_id(), std::string(reinterpret_cast<char*>(bytes), size)};
    delete[] bytes;  // the host's side of the ownership rule
    std::lock_guard lock(mutex_());
    items_().push_back(std::move(n));
    cv_().notify_all();
  }
  static std::vector<Notification> snapshot() {
    std::lock_guard lock(mutex_());
    return items_();
  }
  static void clear() {
    std::lock_guard lock(mutex_());
    items_().clear();
  }
  // True once `done` holds for what was received, within a generous bound.
  template <class Pred>
  static bool waitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_());
    return cv_().wait_for(lock, limit, [&] { return done(items_()); });
  }

 private:
  // Never destroyed: a process that exits runs its static destructors before the library's exit
  // handler stops the instances, so a notification may still arrive while they run.
  static std::mutex& mutex_() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& cv_() {
    static auto* cv = new std::condition_variable;
    return *cv;
  }
  static std::vector<Notification>& items_() {
    static auto* items = new std::vector<Notification>;
    return *items;
  }
};

// Files of this process that are open under `dir`: the library runs inside the test's process.
inline std::vector<std::string> openFilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> open;
  const std::string prefix = std::filesystem::weakly_canonical(dir).string();
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) open.push_back(target.string());
  }
  return open;
}

// A released handle leaves the table at once, while its release thread goes on closing the instance's
// stores. Waits, 30 s at most, until nothing under `dir` is open; true once nothing is.
inline bool waitForFilesClosedUnder(const std::filesystem::path& dir) {
  return eventually([&] { return openFilesUnder(dir).empty(); });
}

}  // namespace wevra::test
