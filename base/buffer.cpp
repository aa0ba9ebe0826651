/*
 * Builds the buffers that hold one frame and flattens those that hold several. Each constructor
 * here fills its frame once, pointing it at a string inside the object, at memory released through
 * a callback, or into a parent kept alive by a shared pointer. bufferMerge reads only through the
 * common interface, so it takes any kind of buffer.
 */
#include "base/buffer.h"

#include <utility>

namespace Tavrin {

namespace {
uv_buf_t makeFrame(const void* data, size_t len) {
  // libuv's record holds a mutable pointer; these buffers never write through it.
  return uv_buf_init(static_cast<char*>(const_cast<void*>(data)), static_cast<unsigned int>(len));
}
}  // namespace

UvBufferString::UvBufferString(std::string&& str) : str_(std::move(str)) {
  // Filled in the body because frame_ is declared before str_ and would be initialized first. A
  // short string may keep its bytes inside the object, so the pointer holds only while the buffer
  // is neither copied nor moved.
  frame_.base = str_.data();
  frame_.len = str_.size();
}

UvBufferString::UvBufferString(const void* data, uint64_t len)
    : str_(static_cast<const char*>(data), static_cast<size_t>(len)) {
  frame_.base = str_.data();
  frame_.len = str_.size();
}

std::shared_ptr<UvBufferString> UvBufferString::fromStr(std::string&& str) {
  return std::make_shared<UvBufferString>(std::move(str));
}

std::shared_ptr<UvBufferString> UvBufferString::fromBuffer(const void* data, uint64_t len) {
  return std::make_shared<UvBufferString>(data, len);
}

UvBufferWithFreeFn::UvBufferWithFreeFn(void* data, uint32_t len, FreeFn freeFn)
    : frame_(makeFrame(data, len)), freeFn_(freeFn) {}

UvBufferWithFreeFn::~UvBufferWithFreeFn() {
  if (freeFn_ != nullptr) {
    freeFn_(frame_.base);
  }
}

UvBufferReffered::UvBufferReffered(std::shared_ptr<UvBuffer> parent, const void* data, uint32_t len)
    : frame_(makeFrame(data, len)), parent_(std::move(parent)) {}

std::shared_ptr<UvBuffer> bufferMerge(std::shared_ptr<UvBuffer> buffer) {
  if (!buffer) {
    return std::make_shared<UvBufferString>(std::string());
  }
  const uint32_t count = buffer->count();
  if (count == 1) {
    return buffer;
  }
  const uv_buf_t* frames = buffer->frames();
  // Summing first lets the string allocate once: frames of 3 and 5 bytes reserve 8. Zero frames
  // give an empty buffer.
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += frames[i].len;
  }
  std::string merged;
  merged.reserve(total);
  for (uint32_t i = 0; i < count; ++i) {
    merged.append(frames[i].base, frames[i].len);
  }
  return std::make_shared<UvBufferString>(std::move(merged));
}

}  // namespace Tavrin
