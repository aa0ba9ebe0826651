#include "base/result.h"

#include <cstdlib>
#include <cstring>

#include "base/logger.h"

namespace Tavrin {

namespace {
constexpr size_t kErrTextBytes = 1024;

// The description of success; never written after load.
const std::string noerr;

// GNU strerror_r may return its own static text instead of filling the buffer; either way the returned
// pointer is the text.
[[maybe_unused]] const char* strerrorText(char* ret, const char*) { return ret; }
// XSI strerror_r returns a status and always fills the buffer.
[[maybe_unused]] const char* strerrorText(int, const char* buf) { return buf; }
}  // namespace

namespace __internal {

ErrorInfo::~ErrorInfo() = default;

void errFree(void* err) { delete static_cast<ErrorInfo*>(err); }

int errGetValue(const void* err) { return err ? static_cast<const ErrorInfo*>(err)->getValue() : 0; }

int errGetCatgory(const void* err) { return err ? static_cast<const ErrorInfo*>(err)->getCatgory() : 0; }

const std::string& errGetDesc(const void* err) { return err ? static_cast<const ErrorInfo*>(err)->getDesc() : noerr; }

}  // namespace __internal

const std::string& ErrorInfo_Errno::getDesc() const {
  if (desc_.empty()) {
    char buf[kErrTextBytes] = {};
    desc_ = strerrorText(strerror_r(code_, buf, sizeof(buf)), buf);
  }
  return desc_;
}

__internal::ErrorInfo* resultErrNo(int errnoValue) { return new ErrorInfo_Errno(errnoValue); }

__internal::ErrorInfo* resultOther(int code, const std::string& text) { return new ErrorInfo_Other(code, text); }

void wtf(int code, const char* text) {
  dbgLog("Tavrin faltal error {}, {}", code, text ? text : "");
  std::fflush(stdout);
  std::abort();
}

}  // namespace Tavrin
