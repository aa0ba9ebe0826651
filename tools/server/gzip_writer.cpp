/*
 * Compresses text and runs of zero bytes into one gzip stream held in memory. add and addZeros cut
 * their input into bounded pieces for deflate_, which appends whatever zlib produces to out_;
 * finish flushes the rest and moves the string out. Once ok_ is false, further input is ignored
 * and finish returns an empty string.
 */
#include "tools/server/gzip_writer.h"

#include <algorithm>
#include <array>

namespace wevra::tools {
namespace {

// zlib counts its input in 32-bit units: larger pieces go in slices.
constexpr size_t kSliceBytes = 1u << 20;

}  // namespace

GzipWriter::GzipWriter(int level) {
  // 15 window bits plus 16: a gzip wrapper around the deflate stream.
  ok_ = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ok_) deflateEnd(&stream_);
}

void GzipWriter::add(std::string_view text) {
  // Text of 2.5 MiB goes in as slices of 1 MiB, 1 MiB and 512 KiB; empty text makes no call.
  for (size_t offset = 0; ok_ && offset < text.size(); offset += kSliceBytes) {
    const size_t take = std::min(kSliceBytes, text.size() - offset);
    deflate_(reinterpret_cast<const unsigned char*>(text.data() + offset), take, Z_NO_FLUSH);
  }
}

void GzipWriter::addZeros(uint64_t count) {
  static const std::array<unsigned char, 65536> kZeros{};
  while (ok_ && count > 0) {
    const auto take = static_cast<size_t>(std::min<uint64_t>(count, kZeros.size()));
    count -= take;
    deflate_(kZeros.data(), take, Z_NO_FLUSH);
  }
}

std::string GzipWriter::finish() {
  if (!ok_) return {};
  deflate_(nullptr, 0, Z_FINISH);
  return ok_ ? std::move(out_) : std::string();
}

void GzipWriter::deflate_(const unsigned char* data, size_t size, int flush) {
  std::array<unsigned char, 65536> chunk;
  stream_.next_in = const_cast<unsigned char*>(data);
  stream_.avail_in = static_cast<uInt>(size);
  int status = Z_OK;
  // A completely filled chunk means that zlib may have more output waiting, so it is called again
  // until it leaves room.
  do {
    stream_.next_out = chunk.data();
    stream_.avail_out = static_cast<uInt>(chunk.size());
    status = deflate(&stream_, flush);
    out_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream_.avail_out);
  } while (stream_.avail_out == 0);
  // Z_BUF_ERROR passes while not finishing: it says that a repeated call had nothing left to do.
  if (status == Z_STREAM_ERROR || (flush == Z_FINISH && status != Z_STREAM_END)) ok_ = false;
}

}  // namespace wevra::tools
