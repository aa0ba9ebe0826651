#pragma once
// Valid JSON nested as deep as a server, a peer or a host may send it, and a thread to read it on with the
// stack a pool thread of the library gets: a reader that recursed once per level would overflow it (a
// copy of a parsed document does at some 90,000 levels).
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace wevra::test {

// Far past any stack, and far past the library's bound.
inline constexpr size_t kDeepJsonLevels = 200000;
// Within the bound: read as any other JSON.
inline constexpr size_t kShallowJsonLevels = 900;

// The object {<members>,"nest":[[…]]}, nested `levels` deep in all (the object is the first level);
// `members` is JSON member text such as "\"text\":\"hi\"".
inline std::string nestedObject(const std::string& members, size_t levels) {
  const size_t arrays = levels - 1;
  return "{" + members + ",\"nest\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// Runs `fn` on a thread started with the default attributes (the 8 MB stack of the usual limit), as the
// library's pools start theirs, and waits for it.
template <class Fn>
void onDefaultStackThread(Fn&& fn) {
  std::thread thread(std::forward<Fn>(fn));
  thread.join();
}

}  // namespace wevra::test
