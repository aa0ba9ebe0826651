#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace halvane {

// A fixed-size block of bytes that a read fills; handed to the layer by Read and back by the callback.
class Buffer {
 public:
  static std::unique_ptr<Buffer> Create(size_t size) { return std::unique_ptr<Buffer>(new Buffer(size)); }

  uint8_t* GetData() { return data_.get(); }
  const uint8_t* GetData() const { return data_.get(); }
  size_t GetSize() const { return size_; }

 private:
  explicit Buffer(size_t size) : data_(std::make_unique<uint8_t[]>(size)), size_(size) {}

  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

}  // namespace halvane
