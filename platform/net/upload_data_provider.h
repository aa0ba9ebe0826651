#pragma once

#include <cstdint>
#include <string>

#include "platform/net/buffer.h"

namespace halvane {

// The request's side of an upload: the provider reports each step here.
class UploadDataSink {
 public:
  virtual void OnReadSucceeded(uint64_t bytes_read, bool final_chunk) = 0;
  virtual void OnReadError(const std::string& message) = 0;
  virtual void OnRewindSucceeded() = 0;
  virtual void OnRewindError(const std::string& message) = 0;

 protected:
  ~UploadDataSink() = default;
};

// Supplies a request body. The layer collects the whole body while the request starts, on the thread that
// calls Start: every Read must report to the sink before it returns, and Close follows the last Read.
// The layer asks for no more bytes than the declared length.
class UploadDataProvider {
 public:
  virtual ~UploadDataProvider() = default;
  // The body length in bytes, or -1 when unknown (chunked): reading then ends at the final chunk.
  virtual int64_t GetLength() = 0;
  virtual void Read(UploadDataSink* sink, Buffer* buffer) = 0;
  virtual void Rewind(UploadDataSink* sink) = 0;
  virtual void Close() = 0;
};

}  // namespace halvane
