#pragma once

#include <cstdint>
#include <string_view>

#include "base/memory_bound.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace wevra {

// The most memory that reading one server answer into its record may take: 8 bytes for each byte of the
// answer, plus an allowance for the envelope objects a few bytes can name (an empty response body alone is
// a 1 KB object). With the answer's own bytes beside it, reading stays within ten times the answer and a
// few MB. An answer that would take more is not parsed: a protobuf parse makes a whole record of every
// entry, and an empty entry of a repeated record field is two bytes on the wire and hundreds in memory.
inline constexpr Tavrin::MemoryBound kMaxAnswerReadCost{8, 4ull << 20};

// What parsing one wire record would allocate, as far as a single pass over its bytes can tell.
struct WireCost {
  enum class Verdict {
    kFits,       // well formed, and `bytes` is within the limit
    kTooCostly,  // the limit was passed at `bytes`; the rest was not read
    kMalformed,  // bytes the parser refuses as well: it would fail, having allocated what came before
  };
  Verdict verdict = Verdict::kFits;
  uint64_t bytes = 0;
};

// Walks the wire form of a `type` record once, with the schema, adding up what the protobuf parser would
// allocate for it: every record object, list slot, map node, string and unknown field, growth included.
// Never less than what the parsed record holds beyond its own object. Time in proportion to the bytes,
// memory fixed: nesting is followed on a bounded stack of its own, as deep as the parser's own limit.
[[nodiscard]] WireCost estimateParseCost(const google::protobuf::Descriptor& type, std::string_view wire,
                                         uint64_t limitBytes);

// How reading one server answer into its record went.
enum class AnswerRead {
  kParsed,
  kUnreadable,  // the parser refused it (or would have)
  kTooCostly,   // reading it would take more than kMaxAnswerReadCost allows: never parsed
};

// Parses `wire` into `record` once its cost fits kMaxAnswerReadCost; `checkRequired`: the strict decode,
// which also refuses a record that lacks a required field. May throw std::bad_alloc.
[[nodiscard]] AnswerRead readAnswer(std::string_view wire, google::protobuf::Message& record, bool checkRequired);

// Tests: while on, readAnswer throws std::bad_alloc, as a parse on an exhausted heap would.
void setReadFaultForTesting(bool on);

}  // namespace wevra
