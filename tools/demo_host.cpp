// A minimal host: loads libwevra.so with dlopen, starts one instance in a scratch directory, prints
// every notification it receives as JSON, then releases the instance. With --server it signs in as
// the local IM server's demo user 1 and replaces its token once, so the long connection is seen
// opening, and reopening with the new token.
// Usage: wevra_demo [--server=HOST:PORT] [path/to/libwevra.so]
//
// The schema code is not linked here: the library registers its schemas in the shared protobuf runtime
// when it loads, and the demo builds and reads records through that runtime's generated pool.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <linux/limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace pb = google::protobuf;

using HostCallback = void (*)(uint64_t, void*);
using GetHandleFn = int32_t (*)(const uint8_t*, int32_t);
using InitFn = int32_t (*)(int32_t, const uint8_t*, int32_t, HostCallback);
using CallFn = void (*)(const uint8_t*, int32_t);

constexpr int32_t kReleaseCallType = 25;
constexpr int32_t kReplaceTokenCallType = 36;
// Long enough for the monitoring indicators, which reach the host five seconds after they are raised.
constexpr auto kStartUpWait = std::chrono::seconds(6);

// The build puts the demo in <build>/bin and the library in <build>/lib.
std::string defaultLibraryPath() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../lib/libwevra.so";
}

pb::DynamicMessageFactory& factory() {
  static pb::DynamicMessageFactory instance(pb::DescriptorPool::generated_pool());
  return instance;
}

std::unique_ptr<pb::Message> newRecord(const std::string& fullName) {
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
  if (type == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<pb::Message>(factory().GetPrototype(type)->New());
}

void setField(pb::Message* record, const std::string& name, const std::string& value) {
  record->GetReflection()->SetString(record, record->GetDescriptor()->FindFieldByName(name), value);
}

void setField(pb::Message* record, const std::string& name, int32_t value) {
  const pb::FieldDescriptor* field = record->GetDescriptor()->FindFieldByName(name);
  if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
    record->GetReflection()->SetEnumValue(record, field, value);
  } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
    record->GetReflection()->SetBool(record, field, value != 0);
  } else {
    record->GetReflection()->SetInt32(record, field, value);
  }
}

pb::Message* mutableRecord(pb::Message* record, const std::string& name) {
  return record->GetReflection()->MutableMessage(record, record->GetDescriptor()->FindFieldByName(name));
}

std::string bytesOf(const pb::Message& record) {
  std::string out;
  record.SerializePartialToString(&out);
  return out;
}

std::mutex printLock;
std::atomic<int> received{0};

void onNotify(uint64_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  auto notify = newRecord("ImBiz.ImSDKNotify");
  std::string json;
  if (notify && notify->ParseFromArray(bytes, static_cast<int>(size))) {
    pb::util::JsonPrintOptions options;
    options.always_print_primitive_fields = false;
    if (!pb::util::MessageToJsonString(*notify, &json, options).ok()) {
      json = "(not printable)";
    }
  } else {
    json = "(unparsable notification of " + std::to_string(size) + " bytes)";
  }
  delete[] bytes;  // the host owns every buffer it is handed
  std::lock_guard lock(printLock);
  std::printf("notify: %s\n", json.c_str());
  std::fflush(stdout);
  ++received;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = defaultLibraryPath();
  std::string server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--server=", 0) == 0) {
      server = arg.substr(9);
    } else {
      path = arg;
    }
  }
  // Kept loaded to the end: release runs on a thread of the library's own.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  auto getHandle = reinterpret_cast<GetHandleFn>(dlsym(lib, "getHandle"));
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "init"));
  auto call = reinterpret_cast<CallFn>(dlsym(lib, "call"));
  if (getHandle == nullptr || init == nullptr || call == nullptr) {
    std::fprintf(stderr, "%s lacks an entry point\n", path.c_str());
    return 1;
  }
  std::printf("loaded %s\n", path.c_str());

  std::string pattern = (std::filesystem::temp_directory_path() / "wevra-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string localPath = pattern;

  auto handleReq = newRecord("ImBiz.GetCtxHandleReq");
  auto option = newRecord("ImBiz.ImOption");
  auto imCall = newRecord("ImBiz.ImCall");
  if (!handleReq || !option || !imCall) {
    std::fprintf(stderr, "the library's host schema is not registered\n");
    return 1;
  }
  setField(option.get(), "userId", std::string(server.empty() ? "demo-user" : "1"));
  setField(option.get(), "localPath", localPath);
  setField(option.get(), "appId", 1);
  if (!server.empty()) {
    // The local server's demo users sign in with these tokens.
    setField(option.get(), "useToken", 1);
    setField(option.get(), "token", std::string("demo-token-1"));
    setField(option.get(), "apiUrl", "http://" + server + "/api");
    setField(option.get(), "quorlaneUrl", "ws://" + server + "/ws");
  }
  setField(handleReq.get(), "needPreInit", 1);
  mutableRecord(handleReq.get(), "imOption")->CopyFrom(*option);

  const std::string handleBytes = bytesOf(*handleReq);
  const int32_t handle =
      getHandle(reinterpret_cast<const uint8_t*>(handleBytes.data()), static_cast<int32_t>(handleBytes.size()));
  std::printf("getHandle -> %d\n", handle);
  if (handle < 0) {
    return 1;
  }
  const std::string optionBytes = bytesOf(*option);
  const int32_t started = init(handle, reinterpret_cast<const uint8_t*>(optionBytes.data()),
                               static_cast<int32_t>(optionBytes.size()), &onNotify);
  std::printf("init -> %d\n", started);
  if (started != handle) {
    return 1;
  }

  std::this_thread::sleep_for(kStartUpWait);

  if (!server.empty()) {
    auto tokenCall = newRecord("ImBiz.ImCall");
    setField(tokenCall.get(), "type", kReplaceTokenCallType);
    setField(tokenCall.get(), "context", handle);
    setField(mutableRecord(mutableRecord(tokenCall.get(), "data"), "replaceTokenReq"), "token",
             std::string("demo-token-1"));
    const std::string tokenBytes = bytesOf(*tokenCall);
    std::printf("replaceToken\n");
    call(reinterpret_cast<const uint8_t*>(tokenBytes.data()), static_cast<int32_t>(tokenBytes.size()));
    std::this_thread::sleep_for(kStartUpWait);
  }

  setField(imCall.get(), "type", kReleaseCallType);
  setField(imCall.get(), "context", handle);
  const std::string releaseBytes = bytesOf(*imCall);
  call(reinterpret_cast<const uint8_t*>(releaseBytes.data()), static_cast<int32_t>(releaseBytes.size()));
  // The release thread is detached; give it a moment before the process ends under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("released %d after %d notifications\n", handle, received.load());

  std::error_code ec;
  std::filesystem::remove_all(localPath, ec);
  return 0;
}
