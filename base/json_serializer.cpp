#include "base/json_serializer.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/buffer.h"

namespace Tavrin {

namespace {

constexpr std::string_view kBinaryKeyName = "_InternalKey";
constexpr std::string_view kBinaryDataName = "_InternalData";
constexpr std::string_view kBinaryKindText = "Binary";

// rapidjson refuses null string pointers even for empty texts.
const char* nonNull(const char* data) { return data != nullptr ? data : ""; }

rapidjson::Value::ConstMemberIterator findMember(const rapidjson::Value& object, std::string_view name) {
  rapidjson::Value key(rapidjson::StringRef(nonNull(name.data()), static_cast<rapidjson::SizeType>(name.size())));
  return object.FindMember(key);
}

// A number the converter calls out of range is beyond what a double holds, one way or the other: its
// order of magnitude (digits before the first significant one, plus the exponent) tells which. The text
// is a JSON number the parser accepted, so it has digits and at most one '.' and one exponent.
double beyondDoubleRange(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  long long magnitude = 0;  // position of the first significant digit relative to the decimal point
  bool seenPoint = false;
  bool seenSignificant = false;
  size_t i = negative ? 1 : 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seenPoint = true;
    } else if (!seenSignificant && c == '0') {
      if (seenPoint) {
        --magnitude;
      }
    } else if (!seenSignificant) {
      seenSignificant = true;
      if (!seenPoint) {
        ++magnitude;
      }
    } else if (!seenPoint) {
      ++magnitude;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    const bool negativeExponent = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
      ++i;
    }
    for (; i < text.size(); ++i) {
      // Saturates: anything past a few hundred decides the same way.
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
    if (negativeExponent) {
      exponent = -exponent;
    }
  }
  const double huge = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -huge : huge;
}

// ---- what a parse may hold on the heap ----
//
// What a document takes depends on the shape of its text far more than on its size: with nlohmann,
// `{"n":[{},{},…]}` costs up to 48 bytes of heap per byte of text, a long string about 5 while it is read.
// Each builder below keeps a running count, O(1) per event, of the heap its parse holds at that moment and
// will need to be destroyed, and ends the parse as an error before it would pass heapBudgetBytes(). The
// figures are this platform's: glibc's malloc, libstdc++'s containers and the layouts of the two JSON
// libraries, rounded up wherever a library leaves a choice, so the count is never below what the parse holds
// (the tests hold it against a counting allocator).

constexpr std::size_t heapBudgetBytes(std::size_t textBytes) { return kMaxJsonTreeBytes.limitFor(textBytes); }

// What glibc's malloc takes for a block of `bytes` (0: no block at all): a size word, 16-byte alignment, 32
// bytes at least. From 128 KiB (a threshold that only rises) it maps a block of its own in whole pages;
// blocks are counted so from 64 KiB, which is never less.
constexpr std::size_t heapBlockBytes(std::size_t bytes) {
  if (bytes == 0) {
    return 0;
  }
  constexpr std::size_t kPageBytes = 4096;
  const std::size_t chunk = std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
  return bytes < (std::size_t{64} << 10) ? chunk : (chunk + 8 + kPageBytes - 1) & ~(kPageBytes - 1);
}

// One push_back onto a std::vector of `count` elements of `elementBytes`: libstdc++ doubles a full vector,
// and the old block lives on until the elements have moved.
struct Regrowth {
  std::size_t added = 0;
  std::size_t freed = 0;
};

constexpr Regrowth vectorPush(std::size_t count, std::size_t elementBytes) {
  if (count == 0) {
    return {heapBlockBytes(elementBytes), 0};
  }
  if ((count & (count - 1)) != 0) {
    return {};
  }
  return {heapBlockBytes(2 * count * elementBytes), heapBlockBytes(count * elementBytes)};
}

// The heap budget of one parse.
class HeapBudget {
 public:
  explicit HeapBudget(std::size_t textBytes) : limit_(heapBudgetBytes(textBytes)) {}

  // Whether `held` bytes, and `momentary` more held with them for a moment, stay within the budget.
  bool admits(std::size_t held, std::size_t momentary) const { return held <= limit_ && momentary <= limit_ - held; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// RapidJSON's internal::Stack: it starts at `initial` bytes and grows by half, through realloc, which may
// hold the old block and the new one at once.
class RapidStack {
 public:
  RapidStack(std::size_t capacity, std::size_t initial) : capacity_(capacity), initial_(initial) {}

  // Grows to hold `bytes` in all; answers the block the growth may hold for a moment.
  std::size_t reach(std::size_t bytes) {
    std::size_t momentary = 0;
    while (capacity_ < bytes) {
      momentary = heapBlockBytes(capacity_);
      capacity_ = capacity_ == 0 ? std::max(initial_, bytes) : std::max(capacity_ + (capacity_ + 1) / 2, bytes);
    }
    return momentary;
  }
  std::size_t heapBytes() const { return heapBlockBytes(capacity_); }

 private:
  std::size_t capacity_;
  std::size_t initial_;
};

// RapidJSON's MemoryPoolAllocator: blocks of 8-byte multiples cut from chunks of 64 KiB, a larger block in a
// chunk of its own; a block that does not fit in what is left of a chunk starts a new one.
class RapidPool {
 public:
  // Answers the heap a new chunk adds.
  std::size_t allocate(std::size_t bytes) {
    if (bytes == 0) {
      return 0;
    }
    bytes = (bytes + 7) & ~std::size_t{7};
    std::size_t added = 0;
    if (bytes > left_) {
      constexpr std::size_t kChunkHeaderBytes = 24;
      const std::size_t chunk = std::max(kChunkBytes, bytes);
      added = heapBlockBytes(kChunkHeaderBytes + chunk);
      left_ = chunk;
    }
    left_ -= bytes;
    return added;
  }

 private:
  static constexpr std::size_t kChunkBytes = 64 << 10;
  // Unknown for a document that already holds chunks: counted as none.
  std::size_t left_ = 0;
};

// Every event goes to the document unchanged, except numbers: the parser hands them over as text
// (kParseNumbersAsStringsFlag) and they are converted here, exactly. RapidJSON 1.1's own converter
// reads past the end of its power table for a long mantissa with a large exponent, and misbehaves on a
// zero significand with an exponent.
// The heap is counted as RapidJSON takes it: each value waits on the document's stack (16 bytes, a member
// 32) until its container closes and is copied into the pool, as are strings past 13 bytes; the reader's
// own stack holds the text of the string or number being read.
class ExactNumberHandler {
 public:
  ExactNumberHandler(rapidjson::Document& doc, std::size_t textBytes)
      : doc_(doc),
        budget_(textBytes),
        docStack_(doc.GetStackCapacity(), kDocumentStackBytes),
        readerStack_(0, kReaderStackBytes) {}

  // What each stack starts at: the document's default, and the reader's, which parseJsonDocument sets.
  static constexpr std::size_t kDocumentStackBytes = 1024;
  static constexpr std::size_t kReaderStackBytes = 256;

  bool Null() { return push_() && doc_.Null(); }
  bool Bool(bool value) { return push_() && doc_.Bool(value); }
  bool Int(int value) { return push_() && doc_.Int(value); }
  bool Uint(unsigned value) { return push_() && doc_.Uint(value); }
  bool Int64(int64_t value) { return push_() && doc_.Int64(value); }
  bool Uint64(uint64_t value) { return push_() && doc_.Uint64(value); }
  bool Double(double value) { return push_() && doc_.Double(value); }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return string_(length) && doc_.String(text, length, copy);
  }
  bool StartObject() { return ++depth_ <= kMaxJsonDepth && push_() && doc_.StartObject(); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return string_(length) && doc_.Key(text, length, copy);
  }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return close_(count * sizeof(rapidjson::Value::Member)) && doc_.EndObject(count);
  }
  bool StartArray() { return ++depth_ <= kMaxJsonDepth && push_() && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return close_(count * sizeof(rapidjson::Value)) && doc_.EndArray(count);
  }

  // Without fraction and exponent, a number that fits into 64 bits (signed, else unsigned) is an
  // integer; everything else is the double nearest to it.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    read_(length);
    const std::string_view number(text, length);
    const char* const first = number.data();
    const char* const last = first + number.size();
    if (number.find_first_of(".eE") == std::string_view::npos) {
      int64_t signedValue = 0;
      if (auto [end, error] = std::from_chars(first, last, signedValue); error == std::errc() && end == last) {
        return Int64(signedValue);
      }
      uint64_t unsignedValue = 0;
      if (auto [end, error] = std::from_chars(first, last, unsignedValue); error == std::errc() && end == last) {
        return Uint64(unsignedValue);
      }
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) {
      value = beyondDoubleRange(number);
    } else if (error != std::errc() || end != last) {
      return false;
    }
    return Double(value);
  }

 private:
  // The reader's stack held the token's text and its terminator; a growth of it, before this value.
  void read_(std::size_t length) { readerMomentary_ = readerStack_.reach(length + 1); }

  bool string_(std::size_t length) {
    read_(length);
    // Strings of up to 13 bytes live inside their value.
    constexpr std::size_t kInlineStringChars = 13;
    if (length > kInlineStringChars) {
      poolBytes_ += pool_.allocate(length + 1);
    }
    return push_();
  }

  bool push_() {
    stackBytes_ += sizeof(rapidjson::Value);
    return admits_(std::max(docStack_.reach(stackBytes_), std::exchange(readerMomentary_, 0)));
  }

  // The container's values leave the stack for one block of the pool.
  bool close_(std::size_t bytes) {
    stackBytes_ -= bytes;
    poolBytes_ += pool_.allocate(bytes);
    return admits_(0);
  }

  bool admits_(std::size_t momentary) const {
    // The reader's and the pool's base allocators, made on their first use.
    constexpr std::size_t kAllocatorObjectsBytes = 2 * 32;
    return budget_.admits(kAllocatorObjectsBytes + docStack_.heapBytes() + readerStack_.heapBytes() + poolBytes_,
                          momentary);
  }

  rapidjson::Document& doc_;
  HeapBudget budget_;
  RapidStack docStack_;
  RapidStack readerStack_;
  RapidPool pool_;
  std::size_t poolBytes_ = 0;
  std::size_t readerMomentary_ = 0;
  // What the document's stack holds.
  std::size_t stackBytes_ = 0;
  int depth_ = 0;
};

// The nlohmann lexer's two buffers, which its events do not show: the raw characters read since the start
// of the last string or number (a std::vector<char>, which also keeps the brackets, separators, literals and
// white space after that token), and that token's decoded text (a std::string). Both are cleared at each
// string or number and keep their capacity to the end of the parse, so the longest run counts. White space
// has no event: it is what this count does not see, and a run of it costs three times its size at most.
class LexerBuffers {
 public:
  // A string or number of `decoded` characters, `raw` in the text, has been read. The separator before it
  // was kept until it began.
  void token(std::size_t decoded, std::size_t raw) {
    const std::size_t before = run_ + 1;
    run_ = raw;
    if (std::max(before, raw) > rawCapacity_ || decoded > textCapacity_) [[unlikely]] {
      grow_(std::max(before, raw), decoded);
    }
  }
  // `chars` more characters outside strings and numbers.
  void chars(std::size_t chars) {
    run_ += chars;
    if (run_ > rawCapacity_) [[unlikely]] {
      grow_(run_, 0);
    }
  }
  std::size_t heapBytes() const { return bytes_; }
  // The block a buffer held until it grew while this token was read, once.
  std::size_t takeMomentary() { return std::exchange(momentary_, 0); }

 private:
  // A std::string keeps 15 characters inside itself and doubles its capacity from there.
  static constexpr std::size_t kInlineChars = 15;

  static std::size_t textBlock_(std::size_t capacity) {
    return capacity > kInlineChars ? heapBlockBytes(capacity + 1) : 0;
  }

  void grow_(std::size_t raw, std::size_t decoded) {
    while (rawCapacity_ < raw) {
      rawCapacity_ = rawCapacity_ == 0 ? 1 : 2 * rawCapacity_;
      momentary_ = std::max(momentary_, heapBlockBytes(rawCapacity_ / 2));
    }
    while (textCapacity_ < decoded) {
      textCapacity_ *= 2;
      momentary_ = std::max(momentary_, textBlock_(textCapacity_ / 2));
    }
    bytes_ = heapBlockBytes(rawCapacity_) + textBlock_(textCapacity_);
  }

  // Counted from the start as grown to kFirstRawChars, held with the block before: a short text parses
  // without a growth to count.
  static constexpr std::size_t kFirstRawChars = 64;

  std::size_t run_ = 0;
  std::size_t rawCapacity_ = kFirstRawChars;
  std::size_t textCapacity_ = kInlineChars;
  std::size_t bytes_ = heapBlockBytes(kFirstRawChars) + heapBlockBytes(kFirstRawChars / 2);
  std::size_t momentary_ = 0;
};

// The library's own document builder (the one its parse uses without a callback) behind a count of open
// containers and of the heap the parse holds. Any parser callback makes that library's builder rescan the
// whole parent at every closing bracket, quadratic in sibling containers; counting here keeps both bounds
// within the one pass of the parse. The library's parser and destructor do not recurse; what does is
// everything done with the value afterwards. The first container past the depth bound, or the first value
// past the heap budget, ends the parse at once: a refused text costs no more than its budget.
//
// The heap: a value's slot (16 bytes) in a parent array, whose std::vector doubles when full; a string's
// std::string (32 bytes) and its characters past the 15 it keeps inside; an array's std::vector (24), an
// object's std::map (48) and each member's tree node (four words, the key's std::string and the value), the
// key's characters past 15; the builder's stacks of open containers; the lexer's buffers. And what the tree
// takes to be destroyed, whole, later or on a refusal: the library's destructor does not recurse, it moves
// the root's children into a std::vector reserved to their count, then takes the last one off and pushes its
// children in turn. When a container's children go onto that stack, it holds the siblings still waiting
// below the container and below each of its ancestors: those before it in an array, those of smaller keys in
// an object (counted as all the others).
class BoundedTreeBuilder {
 public:
  using Json = nlohmann::json;

  BoundedTreeBuilder(Json& result, bool allowExceptions, std::size_t textBytes)
      : dom_(result, allowExceptions), budget_(textBytes) {}

  bool null() {
    lexer_.chars(kSeparatorChars + 4);
    return admits_(place_(0)) && dom_.null();
  }
  bool boolean(bool value) {
    lexer_.chars(kSeparatorChars + (value ? 4 : 5));
    return admits_(place_(0)) && dom_.boolean(value);
  }
  bool number_integer(Json::number_integer_t value) {
    lexer_.token(kMaxIntegerChars, kMaxIntegerChars);
    return admits_(place_(0)) && dom_.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    lexer_.token(kMaxIntegerChars, kMaxIntegerChars);
    return admits_(place_(0)) && dom_.number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    lexer_.token(text.size(), text.size());
    return admits_(place_(0)) && dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) {
    lexer_.token(value.size(), value.size() + 2);
    return admits_(place_(kStringBytes + charsBytes_(value.size()))) && dom_.string(value);
  }
  bool binary(Json::binary_t& value) {
    return admits_(place_(heapBlockBytes(sizeof(Json::binary_t)) + heapBlockBytes(value.size()))) && dom_.binary(value);
  }
  bool start_object(std::size_t size) {
    lexer_.chars(kSeparatorChars + 1);
    return enter_(place_(kObjectBytes), /*array=*/false) && dom_.start_object(size);
  }
  bool key(Json::string_t& name) {
    // The name and its colon.
    lexer_.token(name.size(), name.size() + 3);
    ++open_->count;
    tree_ += kMemberBytes + charsBytes_(name.size());
    return admits_(0) && dom_.key(name);
  }
  bool end_object() { return leave_() && dom_.end_object(); }
  bool start_array(std::size_t size) {
    lexer_.chars(kSeparatorChars + 1);
    return enter_(place_(kArrayBytes), /*array=*/true) && dom_.start_array(size);
  }
  bool end_array() { return leave_() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error) {
    return dom_.parse_error(position, lastToken, error);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  // An open container.
  struct Level {
    // Its children so far.
    std::size_t count;
    bool array;
    // The siblings waiting below it and below each of its ancestors.
    std::size_t below;
    // The destructor's stack at its widest, over what this container's closed children push, counted from
    // `below` + the siblings waiting below each child.
    std::size_t children;
    // And over the open ancestors, as they stood when this container was entered.
    std::size_t ancestors;

    // The widest the destructor's stack gets for this container's part of the tree, counted from `below`.
    std::size_t widest() const {
      // An object's closed children may be its last in key order.
      return std::max(count, array || children == 0 ? children : count - 1 + children);
    }
  };

  static constexpr std::size_t kStringBytes = heapBlockBytes(sizeof(Json::string_t));
  static constexpr std::size_t kArrayBytes = heapBlockBytes(sizeof(Json::array_t));
  static constexpr std::size_t kObjectBytes = heapBlockBytes(sizeof(Json::object_t));
  // A member's node in the object's red-black tree: its colour and three links, then the member.
  static constexpr std::size_t kMemberBytes = heapBlockBytes(4 * sizeof(void*) + sizeof(Json::object_t::value_type));
  // A std::string keeps 15 characters inside itself.
  static constexpr std::size_t kInlineChars = 15;
  // Counted before every value, the first of a container's too.
  static constexpr std::size_t kSeparatorChars = 1;
  // The longest integer: 20 digits, or a sign and 19.
  static constexpr std::size_t kMaxIntegerChars = 20;
  // The parser's own stack of open containers, a std::vector<bool> of kMaxJsonDepth bits at most.
  static constexpr std::size_t kParserStackBytes = 256;

  static std::size_t charsBytes_(std::size_t chars) { return chars > kInlineChars ? heapBlockBytes(chars + 1) : 0; }

  // A value that holds `heapBytes` of its own goes into the open container: into a new slot of an array.
  // Answers what the parent's growth holds for a moment.
  std::size_t place_(std::size_t heapBytes) {
    tree_ += heapBytes;
    ++values_;
    if (open_ == nullptr || !open_->array) {
      return 0;
    }
    const Regrowth growth = vectorPush(open_->count++, sizeof(Json));
    tree_ += growth.added - growth.freed;
    return growth.freed;
  }

  bool enter_(std::size_t momentary, bool array) {
    if (depth_ >= static_cast<std::size_t>(kMaxJsonDepth)) [[unlikely]] {
      return refuse_(/*tooDeep=*/true);
    }
    if (depth_ == stackCapacity_) [[unlikely]] {
      momentary = std::max(momentary, growStack_());
    }
    std::size_t below = 0;
    std::size_t ancestors = 0;
    if (open_ != nullptr) {
      // The new container is its parent's last child so far.
      below = open_->below + open_->count - 1;
      ancestors = std::max(open_->ancestors, open_->below + open_->widest());
    }
    const Level level{0, array, below, 0, ancestors};
    if (depth_ < kInlineLevels) {
      open_ = &(inlineLevels_[depth_] = level);
    } else {
      if (deeperLevels_.size() == deeperLevels_.capacity()) [[unlikely]] {
        momentary = std::max(momentary, growDeeperLevels_());
      }
      open_ = &deeperLevels_.emplace_back(level);
    }
    ++depth_;
    return admits_(momentary);
  }

  // The builder's stack of open containers, a pointer each, doubles. Answers the block it held until then.
  [[gnu::noinline]] std::size_t growStack_() {
    const Regrowth growth = vectorPush(depth_, sizeof(Json*));
    stackCapacity_ = std::max<std::size_t>(1, 2 * stackCapacity_);
    tree_ += growth.added - growth.freed;
    return growth.freed;
  }

  // And so does this one's of the levels past kInlineLevels.
  [[gnu::noinline]] std::size_t growDeeperLevels_() {
    const Regrowth growth = vectorPush(deeperLevels_.size(), sizeof(Level));
    deeperLevels_.reserve(std::max<std::size_t>(1, 2 * deeperLevels_.capacity()));
    if (!deeperLevels_.empty()) {
      open_ = &deeperLevels_.back();
    }
    tree_ += growth.added - growth.freed;
    return growth.freed;
  }

  bool leave_() {
    lexer_.chars(1);
    const std::size_t widest = open_->widest();
    const std::size_t count = open_->count;
    --depth_;
    if (depth_ >= kInlineLevels) {
      deeperLevels_.pop_back();
    }
    if (depth_ == 0) {
      open_ = nullptr;
      rootCount_ = count;
      closedWidest_ = widest;
    } else {
      open_ = depth_ <= kInlineLevels ? &inlineLevels_[depth_ - 1] : &deeperLevels_.back();
      open_->children = std::max(open_->children, (open_->array ? open_->count - 1 : 0) + widest);
    }
    return admits_(0);
  }

  // What destroying the tree as it stands would add: the stack of the destructor at its widest, reserved to
  // the root's children, doubled from there and briefly held with the block before.
  std::size_t destructorStackBytes_() {
    const std::size_t roots = depth_ == 0 ? rootCount_ : inlineLevels_[0].count;
    const std::size_t widest =
        open_ == nullptr ? closedWidest_ : std::max(open_->ancestors, open_->below + open_->widest());
    if (widest <= roots || roots == 0) {
      return heapBlockBytes(roots * sizeof(Json));
    }
    // The widest stack never narrows, so its block stays until it is passed.
    if (roots != destroyRoots_ || widest > destroySlots_) {
      destroyRoots_ = roots;
      destroySlots_ = roots << std::bit_width((widest - 1) / roots);
      destroyBytes_ = heapBlockBytes(destroySlots_ * sizeof(Json)) + heapBlockBytes(destroySlots_ / 2 * sizeof(Json));
    }
    return destroyBytes_;
  }

  // The lexer's buffers live as long as the parse; the destructor's stack only once the parse has ended.
  // Far from the budget, a bound of that stack does: it never holds more than every value, in a block at
  // most twice that, briefly with the one before.
  bool admits_(std::size_t momentary) {
    // A lexer buffer that grew did so before this value joined the tree: counting the two at once is never
    // less.
    momentary = std::max(momentary, lexer_.takeMomentary());
    constexpr std::size_t kMostDestroyBytesPerValue = 3 * sizeof(Json);
    // What malloc adds to a block: whole pages at worst, and its own words.
    constexpr std::size_t kDestroyBlocksBytes = 2 * (4096 + 32);
    if (budget_.admits(tree_ + lexer_.heapBytes() + kMostDestroyBytesPerValue * values_ + kDestroyBlocksBytes,
                       momentary)) [[likely]] {
      return true;
    }
    return admitsNearTheBudget_(momentary);
  }

  [[gnu::noinline]] bool admitsNearTheBudget_(std::size_t momentary) {
    return budget_.admits(tree_, std::max(lexer_.heapBytes() + momentary, destructorStackBytes_())) ||
           refuse_(/*tooDeep=*/false);
  }

  // Thrown or recorded as the builder does with any other parse error.
  [[gnu::cold, gnu::noinline]] bool refuse_(bool tooDeep) {
    const std::string why = tooDeep ? "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                    : "the document would take more than " + std::to_string(budget_.limit()) + " bytes";
    return dom_.parse_error(0, std::string(),
                            Json::parse_error::create(101, 0, "syntax error while parsing value - " + why, nullptr));
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  HeapBudget budget_;
  LexerBuffers lexer_;
  // The tree, the builder's stacks and the parser's.
  std::size_t tree_ = kParserStackBytes + heapBlockBytes(kFirstLevels * sizeof(Json*)) +
                      heapBlockBytes(kFirstLevels / 2 * sizeof(Json*));
  // The values placed so far, the root's included.
  std::size_t values_ = 0;
  // The open containers: the first kInlineLevels here, the rest on the heap.
  static constexpr std::size_t kInlineLevels = 16;
  std::array<Level, kInlineLevels> inlineLevels_;
  std::vector<Level> deeperLevels_;
  Level* open_ = nullptr;
  std::size_t depth_ = 0;
  // The builder's stack of open containers is counted from the start as grown to kFirstLevels pointers, held
  // with the block before.
  static constexpr std::size_t kFirstLevels = 8;
  std::size_t stackCapacity_ = kFirstLevels;
  // Once the root has closed: its children, and the destructor's stack at its widest.
  std::size_t rootCount_ = 0;
  std::size_t closedWidest_ = 0;
  // The destructor's stack for a root narrower than it.
  std::size_t destroyRoots_ = 0;
  std::size_t destroySlots_ = 0;
  std::size_t destroyBytes_ = 0;
};
}  // namespace

bool parseJsonDocument(rapidjson::Document& doc, std::string_view json) {
  bool parsed = false;
  auto generate = [&json, &parsed](rapidjson::Document& target) {
    rapidjson::MemoryStream memory(nonNull(json.data()), json.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    ExactNumberHandler handler(target, json.size());
    rapidjson::Reader reader(nullptr, ExactNumberHandler::kReaderStackBytes);
    parsed =
        !reader.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseNumbersAsStringsFlag>(input, handler).IsError();
    return parsed;
  };
  doc.Populate(generate);
  return parsed;
}

nlohmann::json parseJson(std::string_view json, bool allowExceptions) {
  nlohmann::json result;
  BoundedTreeBuilder builder(result, allowExceptions, json.size());
  if (!nlohmann::json::sax_parse(json, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false) ||
      builder.is_errored()) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return result;
}

JsonTarget::ReadTarget* JsonTarget::createRead() { return new JsonSerializerReadTarget(); }

JsonTarget::WriteTarget* JsonTarget::createWrite() { return new JsonSerializerWriteTarget(); }

std::string JsonTarget::createNull() { return "null"; }

// ---- read side ----

bool JsonSerializerReadTarget::readFrom(std::string_view json, std::string_view rootName) {
  if (!frames_.empty()) {
    return false;
  }
  // A UTF-8 byte-order mark, byte by byte.
  static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
  for (unsigned char bomByte : kBom) {
    if (!json.empty() && static_cast<unsigned char>(json.front()) == bomByte) {
      json.remove_prefix(1);
    }
  }
  if (json.empty()) {
    return false;
  }
  if (!parseJsonDocument(doc_, json)) {
    return false;
  }
  frames_.push_back(JsonNodeInfo{std::string(rootName), &doc_});
  return true;
}

const rapidjson::Value& JsonSerializerReadTarget::current_() const {
  static const rapidjson::Value kNull;
  return frames_.empty() ? kNull : *frames_.back().value;
}

void JsonSerializerReadTarget::addCache(__SerializeInternal::NodeCache* cache) { caches_.emplace_back(cache); }

void JsonSerializerReadTarget::popItem() {
  if (!frames_.empty()) {
    frames_.pop_back();
  }
}

std::string JsonSerializerReadTarget::currentPath() const {
  std::string path;
  for (const auto& frame : frames_) {
    path += frame.segment;
  }
  return path;
}

bool JsonSerializerReadTarget::isBool() { return current_().IsBool(); }

bool JsonSerializerReadTarget::getBool() { return current_().IsTrue(); }

bool JsonSerializerReadTarget::isInt() {
  const auto& v = current_();
  return v.IsNumber() && !v.IsDouble();
}

long long JsonSerializerReadTarget::getInt() {
  const auto& v = current_();
  if (v.IsInt64()) {
    return v.GetInt64();
  }
  if (v.IsUint64()) {
    // Above the signed range the bits are taken as they are, so the largest values read negative.
    return static_cast<long long>(v.GetUint64());
  }
  if (v.IsDouble()) {
    const double d = v.GetDouble();
    // Only values that a 64-bit integer can hold convert; anything else (and NaN) reads as 0.
    if (d > -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<long long>(d);
    }
  }
  return 0;
}

bool JsonSerializerReadTarget::isFloat() { return current_().IsDouble(); }

double JsonSerializerReadTarget::getFloat() {
  const auto& v = current_();
  return v.IsNumber() ? v.GetDouble() : 0.0;
}

bool JsonSerializerReadTarget::isStrView() { return current_().IsString(); }

bool JsonSerializerReadTarget::isStr() { return current_().IsString(); }

std::string_view JsonSerializerReadTarget::getStrView() {
  const auto& v = current_();
  if (!v.IsString()) {
    return {};
  }
  return {v.GetString(), v.GetStringLength()};
}

std::string JsonSerializerReadTarget::getStr() { return std::string(getStrView()); }

bool JsonSerializerReadTarget::isNull() { return current_().IsNull(); }

bool JsonSerializerReadTarget::isList() { return current_().IsArray(); }

size_t JsonSerializerReadTarget::getListSize() {
  const auto& v = current_();
  return v.IsArray() ? v.Size() : 0;
}

bool JsonSerializerReadTarget::getListItem(size_t index) {
  const auto& v = current_();
  if (!v.IsArray() || index >= v.Size()) {
    return false;
  }
  frames_.push_back(JsonNodeInfo{fmt::format("[{}]", index), &v[static_cast<rapidjson::SizeType>(index)]});
  return true;
}

bool JsonSerializerReadTarget::isDict() { return current_().IsObject(); }

bool JsonSerializerReadTarget::getDictItem(std::string_view key) {
  const auto& v = current_();
  if (!v.IsObject()) {
    return false;
  }
  auto it = findMember(v, key);
  if (it == v.MemberEnd()) {
    return false;
  }
  frames_.push_back(JsonNodeInfo{fmt::format(".{}", key), &it->value});
  return true;
}

void JsonSerializerReadTarget::iterateDictItems(const std::function<void(std::string_view key)>& fn) {
  const auto& v = current_();
  if (!v.IsObject()) {
    return;
  }
  const size_t depth = frames_.size();
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    std::string_view name(it->name.GetString(), it->name.GetStringLength());
    frames_.push_back(JsonNodeInfo{fmt::format(".{}", name), &it->value});
    try {
      fn(name);
    } catch (const std::exception&) {
      // One unreadable member does not spoil the others.
    }
    // A member that failed half-way may have left frames of its own above ours.
    frames_.resize(depth);
  }
}

bool JsonSerializerReadTarget::isBinary() {
  const auto& v = current_();
  if (!v.IsObject()) {
    return false;
  }
  auto it = findMember(v, kBinaryKeyName);
  return it != v.MemberEnd() && it->value.IsString() && std::strcmp(it->value.GetString(), "Binary") == 0;
}

std::shared_ptr<UvBuffer> JsonSerializerReadTarget::getBinary() {
  if (!isBinary()) {
    return nullptr;
  }
  const auto& v = current_();
  auto it = findMember(v, kBinaryDataName);
  if (it == v.MemberEnd() || !it->value.IsString()) {
    return UvBufferString::fromStr(std::string());
  }
  return UvBufferString::fromBuffer(it->value.GetString(), it->value.GetStringLength());
}

// ---- write side ----

rapidjson::Value& JsonSerializerWriteTarget::current_() {
  if (stack_.empty()) {
    return doc_;
  }
  return stack_.back();
}

void JsonSerializerWriteTarget::setBool(bool value) { current_().SetBool(value); }

void JsonSerializerWriteTarget::setFloat(double value) {
  if (std::isfinite(value)) {
    current_().SetDouble(value);
  } else {
    current_().SetNull();
  }
}

void JsonSerializerWriteTarget::setInt(long long value) { current_().SetInt64(static_cast<int64_t>(value)); }

void JsonSerializerWriteTarget::setStrView(std::string_view value) {
  current_().SetString(nonNull(value.data()), static_cast<rapidjson::SizeType>(value.size()), doc_.GetAllocator());
}

void JsonSerializerWriteTarget::setStr(const std::string& value) { setStrView(value); }

void JsonSerializerWriteTarget::setStr(std::string&& value) { setStrView(value); }

void JsonSerializerWriteTarget::setList() { current_().SetArray(); }

void JsonSerializerWriteTarget::setDict() { current_().SetObject(); }

void JsonSerializerWriteTarget::setNull() { current_().SetNull(); }

void JsonSerializerWriteTarget::setBinary(std::shared_ptr<UvBuffer> value) {
  std::string bytes;
  if (value != nullptr) {
    const uv_buf_t* frames = value->frames();
    for (uint32_t i = 0; i < value->count(); ++i) {
      bytes.append(frames[i].base, frames[i].len);
    }
  }
  setDict();
  pushNewValue();
  setStrView(kBinaryKindText);
  insertToDict(kBinaryKeyName);
  pushNewValue();
  setStr(std::move(bytes));
  insertToDict(kBinaryDataName);
}

void JsonSerializerWriteTarget::pushNewValue() { stack_.emplace_back(); }

void JsonSerializerWriteTarget::insertToList() {
  if (stack_.empty()) {
    return;
  }
  rapidjson::Value& parent = stack_.size() >= 2 ? stack_[stack_.size() - 2] : doc_;
  if (parent.IsArray()) {
    parent.PushBack(stack_.back(), doc_.GetAllocator());
  }
  stack_.pop_back();
}

void JsonSerializerWriteTarget::insertToDict(std::string_view key) {
  if (stack_.empty()) {
    return;
  }
  rapidjson::Value& parent = stack_.size() >= 2 ? stack_[stack_.size() - 2] : doc_;
  if (parent.IsObject()) {
    rapidjson::Value name(rapidjson::StringRef(nonNull(key.data()), static_cast<rapidjson::SizeType>(key.size())));
    parent.AddMember(name, stack_.back(), doc_.GetAllocator());
  }
  stack_.pop_back();
}

std::string JsonSerializerWriteTarget::writeTo() {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc_.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Tavrin
