#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace Tavrin {

namespace __internal {

// Error objects are reached only through the four accessors below, so the Result template in this
// header needs nothing else of the error model.
class ErrorInfo {
 public:
  virtual ~ErrorInfo();
  virtual int getValue() const = 0;
  virtual int getCatgory() const = 0;
  virtual const std::string& getDesc() const = 0;
};

void errFree(void* err);
int errGetValue(const void* err);
int errGetCatgory(const void* err);
const std::string& errGetDesc(const void* err);

}  // namespace __internal

// Category 0: an operating-system errno value; the text is the system's own, read once.
class ErrorInfo_Errno final : public __internal::ErrorInfo {
 public:
  explicit ErrorInfo_Errno(int code) : code_(code) {}
  int getValue() const override { return code_; }
  int getCatgory() const override { return 0; }
  const std::string& getDesc() const override;

 private:
  int code_;
  mutable std::string desc_;  // filled on first read; one error object is read by one thread at a time
};

// Category 4: a code and text chosen by the caller.
class ErrorInfo_Other final : public __internal::ErrorInfo {
 public:
  ErrorInfo_Other(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int getValue() const override { return code_; }
  int getCatgory() const override { return 4; }
  const std::string& getDesc() const override { return text_; }

 private:
  int code_;
  std::string text_;
};

// Both return a new error object; the Result it is given to owns it.
__internal::ErrorInfo* resultErrNo(int errnoValue);
__internal::ErrorInfo* resultOther(int code, const std::string& text);

// Fatal stop: prints "Tavrin faltal error {code}, {text}" to standard output and aborts.
[[noreturn]] void wtf(int code, const char* text);

namespace __internal {

// Owns one error object (null means success); shared by both Result forms.
class ResultBase {
 public:
  ResultBase() = default;
  explicit ResultBase(ErrorInfo* err) : err_(err) {}
  ResultBase(const ResultBase&) = delete;
  ResultBase& operator=(const ResultBase&) = delete;
  ResultBase(ResultBase&& other) noexcept : err_(std::exchange(other.err_, nullptr)) {}
  ResultBase& operator=(ResultBase&& other) noexcept {
    if (this != &other) {
      errFree(err_);
      err_ = std::exchange(other.err_, nullptr);
    }
    return *this;
  }
  ~ResultBase() { errFree(err_); }

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // Code, category and text of the error; 0, 0 and the empty text for success.
  int code() const { return errGetValue(err_); }
  int category() const { return errGetCatgory(err_); }
  const std::string& desc() const { return errGetDesc(err_); }

  // The error object itself (null for success); it stays owned by this result.
  ErrorInfo* error() const { return err_; }
  // Hands the error object over, for passing a failure up as a Result of another type.
  [[nodiscard]] ErrorInfo* releaseError() { return std::exchange(err_, nullptr); }

 private:
  ErrorInfo* err_ = nullptr;
};

}  // namespace __internal

// A value of type T or an error. Success holds a value; failure holds an error and no value.
template <class T>
class [[nodiscard]] Result : public __internal::ResultBase {
 public:
  Result(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT(google-explicit-constructor)
  Result(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  // Takes ownership of the error object made by resultErrNo/resultOther.
  Result(__internal::ErrorInfo* err) : ResultBase(err) {}  // NOLINT(google-explicit-constructor)

  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  bool hasValue() const { return value_ != nullptr; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::unique_ptr<T> value_;
};

template <>
class [[nodiscard]] Result<void> : public __internal::ResultBase {
 public:
  Result() = default;
  // Takes ownership of the error object made by resultErrNo/resultOther.
  Result(__internal::ErrorInfo* err) : ResultBase(err) {}  // NOLINT(google-explicit-constructor)

  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;
};

}  // namespace Tavrin

// Passes a failed result up unchanged: `TAVRIN_TRY(db.exec(...));` inside a function returning any Result.
#define TAVRIN_TRY(expr)                                     \
  do {                                                       \
    if (auto tavrinTryResult_ = (expr); !tavrinTryResult_) { \
      return tavrinTryResult_.releaseError();                \
    }                                                        \
  } while (0)

// A result in a "{}" format prints "true" for success and "false" for failure.
template <class T>
struct fmt::formatter<Tavrin::Result<T>> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const Tavrin::Result<T>& r, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(r ? "true" : "false", ctx);
  }
};
