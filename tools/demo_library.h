#pragma once
// libwevra.so as a host sees it: loaded with dlopen, its three entry points, and the host call schema read
// through the protobuf runtime in which the library registers its schemas when it loads. The demo links no
// schema code of its own: records go in and come out in the schema's JSON form.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace wevra::demo {

using HostCallback = void (*)(uint64_t size, void* data);

class DemoLibrary {
 public:
  // Loads the library and keeps it loaded to the end of the process: releases finish on threads of the
  // library's own, and a second load would register its schemas twice. error() says why it did not load.
  explicit DemoLibrary(const std::string& path);

  const std::string& error() const { return error_; }

  // `request` is a GetCtxHandleReq in its JSON form; the handle, or -1.
  int32_t getHandle(const nlohmann::json& request) const;
  // `option` is an ImOption in its JSON form; the handle, or -1.
  int32_t init(int32_t handle, const nlohmann::json& option, HostCallback callback) const;
  // `imCall` is an ImCall in its JSON form. False when the record does not fit the schema (nothing is
  // called then); the library answers, if at all, through the instance's callback.
  bool call(const nlohmann::json& imCall) const;

  // The JSON text of one ImSDKNotify as the callback receives it; none when the bytes do not parse.
  static std::optional<std::string> notifyJsonText(const void* data, uint64_t size);

 private:
  using GetHandleFn = int32_t (*)(const uint8_t*, int32_t);
  using InitFn = int32_t (*)(int32_t, const uint8_t*, int32_t, HostCallback);
  using CallFn = void (*)(const uint8_t*, int32_t);

  std::string error_;
  GetHandleFn getHandle_ = nullptr;
  InitFn init_ = nullptr;
  CallFn call_ = nullptr;
};

}  // namespace wevra::demo
