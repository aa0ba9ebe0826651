#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Tavrin {

// Read-only bytes made of {pointer, length} frames (libuv's buffer record). Never changes once built,
// so it may be read from any thread; shared pointers carry its lifetime.
class UvBuffer {
 public:
  UvBuffer() = default;
  UvBuffer(const UvBuffer&) = delete;
  UvBuffer& operator=(const UvBuffer&) = delete;
  virtual ~UvBuffer() = default;

  virtual const uv_buf_t* frames() const = 0;
  virtual uint32_t count() const = 0;
};

using UvBufferPtr = std::shared_ptr<UvBuffer>;

// Owns its bytes in a string.
class UvBufferString final : public UvBuffer {
 public:
  explicit UvBufferString(std::string&& str);
  UvBufferString(const void* data, uint64_t len);

  static std::shared_ptr<UvBufferString> fromStr(std::string&& str);
  static std::shared_ptr<UvBufferString> fromBuffer(const void* data, uint64_t len);

  const uv_buf_t* frames() const override { return &frame_; }
  uint32_t count() const override { return 1; }

 private:
  uv_buf_t frame_{};
  std::string str_;
};

// Wraps memory owned elsewhere without copying; the free function (may be null) releases it once, when the
// buffer goes.
class UvBufferWithFreeFn final : public UvBuffer {
 public:
  using FreeFn = void (*)(void* data);

  UvBufferWithFreeFn(void* data, uint32_t len, FreeFn freeFn);
  ~UvBufferWithFreeFn() override;

  const uv_buf_t* frames() const override { return &frame_; }
  uint32_t count() const override { return 1; }

 private:
  uv_buf_t frame_{};
  FreeFn freeFn_;
};

// A range inside another buffer; keeps that buffer alive. The range is trusted to lie inside the parent.
class UvBufferReffered final : public UvBuffer {
 public:
  UvBufferReffered(std::shared_ptr<UvBuffer> parent, const void* data, uint32_t len);

  const uv_buf_t* frames() const override { return &frame_; }
  uint32_t count() const override { return 1; }

 private:
  uv_buf_t frame_{};
  std::shared_ptr<UvBuffer> parent_;
};

// Gives a buffer with exactly one frame: the same buffer when it already has one, a copy of all frames'
// bytes otherwise, and an empty buffer for null.
std::shared_ptr<UvBuffer> bufferMerge(std::shared_ptr<UvBuffer> buffer);

}  // namespace Tavrin
