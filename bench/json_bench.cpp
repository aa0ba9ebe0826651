// What outside input costs the message model, each figure a ratio measured in this run:
//  - the bounded JSON parse of N and of 2N sibling objects (about 2 when linear, 4 when quadratic), and
//    the bounded parse against the library's plain parse of the same text;
//  - a read receipt over 200 members of a message whose invisible list runs to 4 MB, against one member's
//    check on the same list (about 1 when the list is read once, 200 when it is read per member);
//  - the heap a set of large cached messages keeps after the questions the save path asks of them, per
//    byte of their content (about 1 when a record keeps its text alone).
// WEVRA_BENCH_SIBLINGS (default 100000) sets N; WEVRA_BENCH_MESSAGES (default 8) the cached messages.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_serializer.h"
#include "sdk/conversation/group_member_utils.h"
#include "sdk/model/message.h"
#include "sdk/model/message_utils.h"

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
  const int n = sizeFrom("WEVRA_BENCH_SIBLINGS", 100000);
  const std::string once = siblingObjects(n);
  const std::string twice = siblingObjects(2 * n);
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

// 4 MB of units nested 997 deep inside {"text":…,"u":[…]}: 1,000 levels in all, the most the bound lets
// through, and the costliest tree per byte.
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

}  // namespace

int main() {
  parseSiblings();
  readReceiptOverLongList();
  cachedMessages("nested units", nestedUnits(4u << 20));
  cachedMessages("plain text", plainText(4u << 20));
  return 0;
}
