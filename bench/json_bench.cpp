// What outside input costs the message model, each figure a ratio measured in this run:
//  - the bounded JSON parse of N and of 2N sibling objects (about 2 when linear, 4 when quadratic), and
//    the bounded parse against the library's plain parse of the same text;
//  - a read receipt over 200 members of a message whose invisible list runs to 4 MB, against one member's
//    check on the same list (about 1 when the list is read once, 200 when it is read per member);
//  - the heap a set of large cached messages keeps after the questions the save path asks of them, per
//    byte of their content (about 1 when a record keeps its text alone);
//  - the most heap the bounded parse holds per byte of text, for the costliest shape per byte at the largest
//    size the heap bound takes (at most the bound's 8 per byte plus its slack), and its time against the
//    library's plain parse of the same text (about 1).
// WEVRA_BENCH_SIBLINGS (default 30000, so that 2N empty objects stay within the heap bound) sets N;
// WEVRA_BENCH_MESSAGES (default 8) the cached messages.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_serializer.h"
#include "sdk/conversation/group_member_utils.h"
#include "sdk/model/message.h"
#include "sdk/model/message_utils.h"

namespace {

// The heap operator new has handed out on this thread while counting, each block as what malloc takes for it,
// and the most of it held at once.
thread_local bool t_counting = false;
thread_local size_t t_heldBytes = 0;
thread_local size_t t_peakBytes = 0;

size_t blockBytes(void* block) { return malloc_usable_size(block) + sizeof(size_t); }

void* countedNew(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  if (t_counting) {
    t_heldBytes += blockBytes(block);
    t_peakBytes = std::max(t_peakBytes, t_heldBytes);
  }
  return block;
}

void countedDelete(void* block) noexcept {
  if (t_counting && block != nullptr) {
    t_heldBytes -= std::min(t_heldBytes, blockBytes(block));
  }
  std::free(block);
}

}  // namespace

void* operator new(size_t bytes) { return countedNew(bytes); }
void* operator new[](size_t bytes) { return countedNew(bytes); }
void operator delete(void* block) noexcept { countedDelete(block); }
void operator delete[](void* block) noexcept { countedDelete(block); }
void operator delete(void* block, size_t) noexcept { countedDelete(block); }
void operator delete[](void* block, size_t) noexcept { countedDelete(block); }

namespace {

int sizeFrom(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

// The fastest of a few runs, in seconds.
template <class Fn>
double fastest(int runs, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::string siblingObjects(int count) {
  std::string text = R"({"text":"hi","n":[)";
  for (int i = 0; i < count; ++i) {
    text += i == 0 ? "{}" : ",{}";
  }
  return text + "]}";
}

void parseSiblings() {
  const int n = sizeFrom("WEVRA_BENCH_SIBLINGS", 30000);
  const std::string once = siblingObjects(n);
  const std::string twice = siblingObjects(2 * n);
  if (Tavrin::parseJson(twice, /*allowExceptions=*/false).is_discarded()) {
    std::printf("bounded parse: %d sibling objects pass the heap bound; set a smaller WEVRA_BENCH_SIBLINGS\n", 2 * n);
    return;
  }
  size_t sink = 0;
  const double single = fastest(5, [&] { sink += Tavrin::parseJson(once)["n"].size(); });
  const double doubled = fastest(5, [&] { sink += Tavrin::parseJson(twice)["n"].size(); });
  const double plain = fastest(5, [&] { sink += nlohmann::json::parse(twice)["n"].size(); });
  std::printf("bounded parse: %d sibling objects %.2f ms, %d %.2f ms, plain parse of %d %.2f ms (%zu)\n", n,
              single * 1e3, 2 * n, doubled * 1e3, 2 * n, plain * 1e3, sink);
  std::printf("ratio (2N siblings / N siblings, 2 is linear, 4 quadratic): %.2f\n", doubled / single);
  std::printf("ratio (bounded parse / plain parse, 2N siblings): %.2f\n", doubled / plain);
}

void readReceiptOverLongList() {
  constexpr int kMembers = 200;
  constexpr int64_t kIndex = 5000;
  wevra::MessageObj message;
  message.indexInConversation = kIndex;
  message.setClientId("c-1");
  // 4 MB of ids none of the members has, then the last member.
  std::string list;
  for (int64_t id = 900000000; list.size() < (4u << 20); ++id) {
    list += std::to_string(id);
    list += ',';
  }
  list += std::to_string(1000 + kMembers - 1);
  message.ext["s:invisible"] = list;
  std::vector<wevra::MemberReadIndex> positions;
  for (int i = 0; i < kMembers; ++i) {
    positions.push_back(wevra::MemberReadIndex{kIndex, 0, 1000 + i, ""});
  }
  size_t readers = 0;
  const double all =
      fastest(5, [&] { readers = wevra::MemberUtils::buildReadInfo("g", message, positions, 1).readUsers.size(); });
  bool hidden = false;
  const double one = fastest(5, [&] { hidden = message.isInVisibleToUser(1000 + kMembers - 1); });
  std::printf(
      "read receipt: %d members over a %zu-byte invisible list %.2f ms (%zu readers), one member's check %.2f ms "
      "(%s)\n",
      kMembers, list.size(), all * 1e3, readers, one * 1e3, hidden ? "hidden" : "visible");
  std::printf(
      "ratio (receipt for %d members / one member's check, same list; %d would be a reading per member): %.2f\n",
      kMembers, kMembers, all / one);
}

size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// 4 MB of units nested 997 deep inside {"text":…,"u":[…]}: 1,000 levels in all, the most the depth bound
// lets through, and a tree of some 35 bytes per byte, which the heap bound refuses.
std::string nestedUnits(size_t bytes) {
  std::string text = R"({"text":"hi","u":[)";
  const std::string unit = std::string(997, '[') + std::string(997, ']');
  while (text.size() + unit.size() < bytes) {
    text += text.back() == '[' ? unit : "," + unit;
  }
  return text + "]}";
}

std::string plainText(size_t bytes) { return R"({"text":")" + std::string(bytes, 'a') + R"("})"; }

void cachedMessages(const char* kind, const std::string& content) {
  const int count = sizeFrom("WEVRA_BENCH_MESSAGES", 8);
  std::vector<std::shared_ptr<wevra::MessageObj>> cache;
  cache.reserve(static_cast<size_t>(count));
  const size_t before = heapInUse();
  size_t sink = 0;
  for (int i = 0; i < count; ++i) {
    auto message = std::make_shared<wevra::MessageObj>();
    message->type = i % 2 == 0 ? 7 : 1002;
    message->setClientId("c-" + std::to_string(i));
    message->content = content;
    // What the save path asks before the record goes into the cache: the searchable text, the host's
    // visibility and the subtype the float filters look at.
    sink += wevra::MessageUtils::getTextFromContent(message).size();
    sink += message->isVisible("1", "1.0.0") ? 1 : 0;
    sink += static_cast<size_t>(message->getNolType() + 1);
    cache.push_back(std::move(message));
  }
  const size_t after = heapInUse();
  const double perMessage = static_cast<double>(after - before) / count;
  std::printf("cache of %d messages of %zu bytes of %s: %.1f MB retained in all (%zu)\n", count, content.size(), kind,
              static_cast<double>(after - before) / (1 << 20), sink);
  std::printf("ratio (heap retained per cached message / its content size, %s): %.2f\n", kind,
              perMessage / static_cast<double>(content.size()));
}

// {"n":[{},{},…]}: the tree that costs the most per byte of text. For every three bytes a slot, a map, and
// their part of the destructor's stack, which grows from the root's one member.
std::string emptyObjects(size_t count) {
  std::string text = R"({"n":[)";
  for (size_t i = 0; i < count; ++i) {
    text += i == 0 ? "{}" : ",{}";
  }
  return text + "]}";
}

bool bounded(const std::string& text) { return !Tavrin::parseJson(text, /*allowExceptions=*/false).is_discarded(); }

template <class Fn>
size_t peakHeapOf(Fn&& fn) {
  t_heldBytes = 0;
  t_peakBytes = 0;
  t_counting = true;
  fn();
  t_counting = false;
  return t_peakBytes;
}

void worstShapeUnderTheBound() {
  // The largest count the bound takes.
  size_t taken = 1;
  size_t refused = 2;
  while (bounded(emptyObjects(refused))) {
    taken = refused;
    refused *= 2;
  }
  while (refused - taken > 1) {
    const size_t middle = taken + (refused - taken) / 2;
    (bounded(emptyObjects(middle)) ? taken : refused) = middle;
  }
  const std::string text = emptyObjects(taken);
  const size_t budget = Tavrin::kMaxJsonTreeBytes.limitFor(text.size());
  const size_t peak = peakHeapOf([&] { (void)bounded(text); });
  size_t sink = 0;
  // Taken in turns, so that a busy moment of the machine weighs on both alike.
  double boundedTime = 1e300;
  double plainTime = 1e300;
  for (int round = 0; round < 20; ++round) {
    boundedTime = std::min(boundedTime, fastest(3, [&] { sink += Tavrin::parseJson(text).size(); }));
    plainTime = std::min(plainTime, fastest(3, [&] { sink += nlohmann::json::parse(text).size(); }));
  }
  std::printf(
      "bounded parse of %zu empty objects (%zu bytes, the most the bound takes): peak heap %.2f MB of a %.2f MB "
      "budget, %.2f ms; plain parse %.2f ms (%zu)\n",
      taken, text.size(), static_cast<double>(peak) / (1 << 20), static_cast<double>(budget) / (1 << 20),
      boundedTime * 1e3, plainTime * 1e3, sink);
  std::printf("ratio (peak heap of the bounded parse / text size, costliest shape under the bound): %.2f\n",
              static_cast<double>(peak) / static_cast<double>(text.size()));
  std::printf("ratio (bounded parse / plain parse, costliest shape under the bound): %.2f\n", boundedTime / plainTime);
}

}  // namespace

int main() {
  parseSiblings();
  readReceiptOverLongList();
  cachedMessages("nested units", nestedUnits(4u << 20));
  cachedMessages("plain text", plainText(4u << 20));
  worstShapeUnderTheBound();
  return 0;
}
