/*
 * Checks who owns the memory behind a buffer's frames: when bytes are copied, when a buffer is
 * shared, and when memory is released. The tests compare contents by joining the frames, and
 * observe lifetimes through weak pointers and a counting free function.
 */
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Tavrin {
namespace {

std::string bytesOf(const UvBuffer& buf) {
  std::string out;
  for (uint32_t i = 0; i < buf.count(); ++i) out.append(buf.frames()[i].base, buf.frames()[i].len);
  return out;
}

// Two frames over caller-owned strings: the multi-frame shape no built-in kind has.
class TwoFrames final : public UvBuffer {
 public:
  // Frames are taken from the members after the moves, since a short string keeps its bytes inside
  // the object. Copying a TwoFrames would leave the copy's frames pointing into the source.
  TwoFrames(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    frames_[0] = uv_buf_init(a_.data(), static_cast<unsigned>(a_.size()));
    frames_[1] = uv_buf_init(b_.data(), static_cast<unsigned>(b_.size()));
  }
  const uv_buf_t* frames() const override { return frames_; }
  uint32_t count() const override { return 2; }

 private:
  std::string a_, b_;
  uv_buf_t frames_[2];
};

TEST(BufferTest, MergeGivesOneFrame) {
  // A null buffer merges into a real one with a single zero-length frame, so frames()[0] can be
  // read.
  auto empty = bufferMerge(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count(), 1u);
  EXPECT_EQ(empty->frames()[0].len, 0u);

  std::shared_ptr<UvBuffer> single = UvBufferString::fromStr("xyz");
  // Comparing pointers shows that a buffer with one frame is handed back itself, not copied.
  EXPECT_EQ(bufferMerge(single).get(), single.get());

  auto merged = bufferMerge(std::make_shared<TwoFrames>("ab", "cd"));
  EXPECT_EQ(merged->count(), 1u);
  EXPECT_EQ(bytesOf(*merged), "abcd");
}

TEST(BufferTest, FromBufferCopiesTheBytes) {
  char source[] = "hello";
  auto buf = UvBufferString::fromBuffer(source, 5);
  // Changing the source after the call would show through if the buffer only referred to it.
  source[0] = 'J';
  EXPECT_EQ(bytesOf(*buf), "hello");

  // Short strings live inside the object; the frame must still point at them.
  EXPECT_EQ(bytesOf(UvBufferString(std::string("ab"))), "ab");
}

TEST(BufferTest, SliceKeepsParentAlive) {
  std::shared_ptr<UvBuffer> parent = UvBufferString::fromStr(std::string("0123456789"));
  std::weak_ptr<UvBuffer> watch = parent;
  auto slice = std::make_shared<UvBufferReffered>(parent, parent->frames()[0].base + 2, 3);
  // The slice now holds the only strong reference, so the parent must live until slice.reset().
  parent.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(bytesOf(*slice), "234");
  slice.reset();
  EXPECT_TRUE(watch.expired());
}

int freeCalls = 0;
void countingFree(void* p) {
  ++freeCalls;
  std::free(p);
}

TEST(BufferTest, FreeFunctionRunsOnceAndNullIsSkipped) {
  freeCalls = 0;
  void* mem = std::malloc(4);
  std::memcpy(mem, "abcd", 4);
  {
    auto buf = std::make_shared<UvBufferWithFreeFn>(mem, 4, countingFree);
    EXPECT_EQ(bytesOf(*buf), "abcd");
    // Both pointers share one buffer, so the function must run once, when the last of them goes.
    auto copy = buf;
  }
  EXPECT_EQ(freeCalls, 1);

  // Static storage must never reach free(), hence the null function.
  static char fixed[] = "zz";
  { UvBufferWithFreeFn noFree(fixed, 2, nullptr); }
  EXPECT_EQ(freeCalls, 1);
}

}  // namespace
}  // namespace Tavrin
