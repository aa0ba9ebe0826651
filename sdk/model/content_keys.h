#pragma once

// The few keys a message's visibility and its float and hint rules read from its JSON content, read without
// building the document: the answers are those of the parsed content (Tavrin::parseJson and a lookup of each
// key), for every text.

#include <cstdint>
#include <string>
#include <string_view>

namespace wevra {

struct ContentKeys {
  // "nolType" when it holds an integer (its low 32 bits), else -1.
  int32_t nolType = -1;
  // "pc_filter_min_version" and "pc_filter_max_version" when they hold strings, else empty.
  std::string minVersion;
  std::string maxVersion;

  bool operator==(const ContentKeys&) const = default;
};

// The keys as the parsed content gives them: none for text that is empty, not JSON, nested deeper than the
// JSON bound or whose root is not an object; of a key given twice, the last value. Time linear in the text,
// memory within its size, no recursion.
ContentKeys readContentKeys(std::string_view content);

// The quick pass alone: true with `out` filled when it could answer, false when the text needs the parser
// (any text that is not JSON, escapes in a top-level key or in a bound, surrogate escapes, numbers near the
// limits of their kind, a leading byte-order mark). When it answers, it answers as readContentKeys does.
bool readContentKeysQuickly(std::string_view content, ContentKeys& out);

}  // namespace wevra
