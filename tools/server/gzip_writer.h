#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace wevra::tools {

// One gzip stream built piece by piece: text, then runs of zero bytes that are never held whole, so an answer
// inflating to gigabytes costs about a thousandth of that to make. The answers the server compresses this way
// are test fixtures; a stream that zlib could not make comes out empty.
class GzipWriter {
 public:
  explicit GzipWriter(int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void add(std::string_view text);
  void addZeros(uint64_t count);
  // The whole stream; the writer takes nothing more after it.
  std::string finish();

 private:
  void deflate_(const unsigned char* data, size_t size, int flush);

  z_stream stream_{};
  bool ok_ = false;
  std::string out_;
};

}  // namespace wevra::tools
