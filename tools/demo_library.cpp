/*
 * Loads a shared library at run time, resolves its three entry points, and converts between JSON
 * and the protobuf bytes that cross them. Message types are looked up by name in the process's
 * generated descriptor pool, so conversions work only once the library's load has registered them.
 * Outgoing records pass through bytesOf, and a failed conversion returns before the library is
 * called. Callers need an empty error() first, because a failed load leaves the entry pointers
 * null.
 */
#include "tools/demo_library.h"

#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <memory>

namespace wevra::demo {

namespace {

namespace pb = google::protobuf;

// Built on first use and never destroyed: records made from its prototypes must not outlive it,
// and callback threads may still be parsing during exit.
pb::DynamicMessageFactory& factory() {
  static auto* instance = new pb::DynamicMessageFactory(pb::DescriptorPool::generated_pool());
  return *instance;
}

// An empty record of a host schema type; null while the library has not registered the schema.
std::unique_ptr<pb::Message> newRecord(const std::string& fullName) {
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
  if (type == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(factory().GetPrototype(type)->New());
}

std::optional<std::string> bytesOf(const std::string& fullName, const nlohmann::json& json) {
  auto record = newRecord(fullName);
  if (!record || !pb::util::JsonStringToMessage(json.dump(), record.get()).ok()) return std::nullopt;
  std::string out;
  // The partial form does not fail on an unset required field; JSON that does not fit the type was
  // already turned away above.
  record->SerializePartialToString(&out);
  return out;
}

const uint8_t* bytePointer(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

}  // namespace

DemoLibrary::DemoLibrary(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) {
    error_ = "cannot load " + path + ": " + dlerror();
    return;
  }
  getHandle_ = reinterpret_cast<GetHandleFn>(dlsym(lib, "getHandle"));
  init_ = reinterpret_cast<InitFn>(dlsym(lib, "init"));
  call_ = reinterpret_cast<CallFn>(dlsym(lib, "call"));
  if (getHandle_ == nullptr || init_ == nullptr || call_ == nullptr) {
    error_ = path + " lacks an entry point";
  } else if (!newRecord("ImBiz.ImCall")) {
    // The probe record is dropped at once. A null one means the pool lacks the type, so every
    // later call() would return false.
    error_ = path + " registered no host call schema";
  }
}

int32_t DemoLibrary::getHandle(const nlohmann::json& request) const {
  const auto bytes = bytesOf("ImBiz.GetCtxHandleReq", request);
  return bytes ? getHandle_(bytePointer(*bytes), static_cast<int32_t>(bytes->size())) : -1;
}

int32_t DemoLibrary::init(int32_t handle, const nlohmann::json& option, HostCallback callback) const {
  const auto bytes = bytesOf("ImBiz.ImOption", option);
  return bytes ? init_(handle, bytePointer(*bytes), static_cast<int32_t>(bytes->size()), callback) : -1;
}

bool DemoLibrary::call(const nlohmann::json& imCall) const {
  const auto bytes = bytesOf("ImBiz.ImCall", imCall);
  if (!bytes) return false;
  call_(bytePointer(*bytes), static_cast<int32_t>(bytes->size()));
  return true;
}

std::optional<std::string> DemoLibrary::notifyJsonText(const void* data, uint64_t size) {
  auto notify = newRecord("ImBiz.ImSDKNotify");
  if (!notify || !notify->ParseFromArray(data, static_cast<int>(size))) return std::nullopt;
  std::string json;
  if (!pb::util::MessageToJsonString(*notify, &json, pb::util::JsonPrintOptions()).ok()) return std::nullopt;
  return json;
}

}  // namespace wevra::demo
