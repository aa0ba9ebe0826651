#pragma once

// The relation download's readers of server text: one relation page, and the business payload of the
// long connection that announces a relation change. Both read in one pass over the text, without a tree
// of it: what they hold is the text, the records kept from it and a stack as deep as its nesting, which
// stops at Tavrin::kMaxJsonDepth as every other reader of JSON in the library does.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_bound.h"
#include "sdk/model/contact.h"

namespace wevra {

// What reading one relation page may hold at once: its body, the records read from it, their list and the
// reader's own buffers. A small contact (some 100 bytes of JSON) becomes a record of about 750 bytes, so a
// page of them holds about 9 bytes per body byte, all but one or two of them in the records it brings;
// entries of a few bytes each would become records of hundreds, and a page of them fails instead, so that
// no page the body bound admits can exhaust the host.
inline constexpr Tavrin::MemoryBound kRelationPageMemoryBound{16, 4ull << 20};

// One page of the relation download.
struct RelationPage {
  enum class Followings { kAbsent, kNull, kList, kNotAList };

  // The paging members: an integer, else 0 (a boolean or a fraction too); of a repeated member the last.
  int64_t statusCode = 0;
  int64_t hasMore = 0;
  int64_t minTime = 0;
  int64_t maxTime = 0;
  // What "followings" held; of a repeated member the last.
  Followings followingsKind = Followings::kAbsent;
  // Every entry read as the contact reader reads it (sdk/model/contact.h), in page order; an entry that
  // reader refuses (a wrong kind under a key it reads) is left out and counted.
  std::vector<std::shared_ptr<Contact>> followings;
  size_t entries = 0;
  size_t skipped = 0;
  std::string firstError;  // the reader's text for the first entry left out
};

enum class RelationPageRead {
  kPage,       // a JSON object; the page holds what it carried
  kNotAPage,   // not JSON text (nesting past the bound included), or JSON but no object
  kTooCostly,  // reading it would hold more than kRelationPageMemoryBound allows
};

// Reads a relation page. Only kPage leaves records in page. An allocation failure is thrown
// (std::bad_alloc), never taken for an entry that cannot be read.
[[nodiscard]] RelationPageRead readRelationPage(std::string_view body, RelationPage& page);

// The "action" of a business payload: an integer member of a JSON object, else 0; of a repeated member
// the last. False, with the failure's text in error (the parser's number and position, never the
// input), when the payload is not JSON text.
[[nodiscard]] bool readRelationChangeAction(std::string_view payload, int64_t& action, std::string& error);

// The next `count` contact records the page reader makes fail as on an exhausted heap.
void failRelationRecordAllocationsForTesting(uint64_t count);

}  // namespace wevra
