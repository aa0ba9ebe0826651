#include "sdk/model/content_keys.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"

namespace wevra {

namespace {

constexpr std::string_view kNolTypeKey = "nolType";
constexpr std::string_view kMinVersionKey = "pc_filter_min_version";
constexpr std::string_view kMaxVersionKey = "pc_filter_max_version";

enum class Key { kOther, kNolType, kMinVersion, kMaxVersion };

Key keyOf(std::string_view name) {
  if (name == kNolTypeKey) {
    return Key::kNolType;
  }
  if (name == kMinVersionKey) {
    return Key::kMinVersion;
  }
  return name == kMaxVersionKey ? Key::kMaxVersion : Key::kOther;
}

// A value of a kind the key does not take (a container among them): the key reads as absent, as in the parsed
// object, where a later member of the same name replaces the earlier one.
void setAbsent(Key key, ContentKeys& keys) {
  if (key == Key::kNolType) {
    keys.nolType = -1;
  } else if (key == Key::kMinVersion) {
    keys.minVersion.clear();
  } else if (key == Key::kMaxVersion) {
    keys.maxVersion.clear();
  }
}

// Bytes that stand for themselves inside a string: what the parser takes without a further look.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  }
  return plain;
}();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A double holds every magnitude below 1e308; a number this far below that is surely finite, so the parser
// takes it. Anything closer is left to the parser, which refuses a number that overflows.
constexpr int64_t kSurelyFiniteDigits = 307;
// Integers of this many digits fit both 64-bit kinds the parser gives integers as.
constexpr int64_t kExactIntegerDigits = 18;
constexpr int64_t kExponentCap = 1000000;

// One pass over the text that answers only where it is sure to answer as the parser does: every text it
// answers for is JSON the parser takes, and what it reads of it is what the parsed object holds. Whatever it is
// unsure of (it never guesses) goes to the parser, so it needs to know only the plain shapes of JSON, which are
// all that content holds as a rule. The parser's own lexer keeps a copy of every byte it reads, many times the
// cost of this pass.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : text_(text) {}

  bool read(ContentKeys& out) {
    out = ContentKeys{};
    // A byte-order mark is skipped by the parser alone, and only when whole.
    if (text_.empty() || byte_(0) == 0xEF) {
      return false;
    }
    // The open containers, innermost last: '{' or '['.
    std::array<char, Tavrin::kMaxJsonDepth> open;
    size_t depth = 0;
    bool rootIsObject = false;
    // The top-level key whose value comes next.
    Key key = Key::kOther;
    bool valueNext = true;
    skipSpace_();
    while (true) {
      if (!valueNext) {
        skipSpace_();
        if (depth == 0) {
          return pos_ == text_.size();
        }
        if (pos_ == text_.size()) {
          return false;
        }
        const unsigned char c = byte_(pos_);
        if (c == ',') {
          ++pos_;
          skipSpace_();
          if (open[depth - 1] == '{' && !memberKey_(depth == 1 && rootIsObject, key)) {
            return false;
          }
          valueNext = true;
        } else if (c == (open[depth - 1] == '{' ? '}' : ']')) {
          ++pos_;
          --depth;
        } else {
          return false;
        }
        continue;
      }
      if (pos_ == text_.size()) {
        return false;
      }
      const Key target = depth == 1 && rootIsObject ? key : Key::kOther;
      const unsigned char c = byte_(pos_);
      if (c == '{' || c == '[') {
        if (depth == open.size()) {
          return false;
        }
        rootIsObject = rootIsObject || (depth == 0 && c == '{');
        setAbsent(target, out);
        open[depth++] = static_cast<char>(c);
        ++pos_;
        skipSpace_();
        if (pos_ < text_.size() && byte_(pos_) == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth;
          valueNext = false;
        } else if (c == '{' && !memberKey_(depth == 1 && rootIsObject, key)) {
          return false;
        }
        continue;
      }
      if (c == '"') {
        std::string_view raw;
        bool escaped = false;
        if (!string_(raw, escaped)) {
          return false;
        }
        if (target == Key::kMinVersion || target == Key::kMaxVersion) {
          // The parser would unescape it first.
          if (escaped) {
            return false;
          }
          (target == Key::kMinVersion ? out.minVersion : out.maxVersion).assign(raw);
        } else {
          setAbsent(target, out);
        }
      } else if (c == '-' || isDigit(c)) {
        bool integer = false;
        int64_t value = 0;
        if (!number_(target == Key::kNolType, integer, value)) {
          return false;
        }
        if (target == Key::kNolType && integer) {
          out.nolType = static_cast<int32_t>(value);
        } else {
          setAbsent(target, out);
        }
      } else if (literal_("true") || literal_("false") || literal_("null")) {
        setAbsent(target, out);
      } else {
        return false;
      }
      valueNext = false;
    }
  }

 private:
  unsigned char byte_(size_t at) const { return static_cast<unsigned char>(text_[at]); }

  void skipSpace_() {
    while (pos_ < text_.size()) {
      const unsigned char c = byte_(pos_);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // A member's name, the colon and the space after it. A top-level name sets `key`; one with an escape is left
  // to the parser, which would unescape it before it names a key.
  bool memberKey_(bool topLevel, Key& key) {
    if (pos_ == text_.size() || byte_(pos_) != '"') {
      return false;
    }
    std::string_view name;
    bool escaped = false;
    if (!string_(name, escaped) || (topLevel && escaped)) {
      return false;
    }
    if (topLevel) {
      key = keyOf(name);
    }
    skipSpace_();
    if (pos_ == text_.size() || byte_(pos_) != ':') {
      return false;
    }
    ++pos_;
    skipSpace_();
    return true;
  }

  // From the opening quote past the closing one; `raw` is the text between them. The bytes the parser takes
  // are exactly these: well-formed UTF-8 without control characters, and the escapes below.
  bool string_(std::string_view& raw, bool& escaped) {
    const size_t start = ++pos_;
    const size_t size = text_.size();
    while (true) {
      while (pos_ < size && kPlainStringBytes[byte_(pos_)]) {
        ++pos_;
      }
      if (pos_ == size) {
        return false;
      }
      const unsigned char c = byte_(pos_);
      if (c == '"') {
        raw = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape_()) {
          return false;
        }
      } else if (c < 0x80 || !utf8_(c)) {
        // Below 0x80 only control characters get here.
        return false;
      }
    }
  }

  bool escape_() {
    if (pos_ + 1 >= text_.size()) {
      return false;
    }
    const unsigned char e = byte_(pos_ + 1);
    if (e != 'u') {
      pos_ += 2;
      return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
    }
    if (pos_ + 6 > text_.size()) {
      return false;
    }
    int codepoint = 0;
    for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int digit = hexValue(byte_(i));
      if (digit < 0) {
        return false;
      }
      codepoint = codepoint * 16 + digit;
    }
    pos_ += 6;
    // Surrogates must pair up; the parser checks that.
    return codepoint < 0xD800 || codepoint > 0xDFFF;
  }

  // A multi-byte character from its lead byte: the well-formed sequences of UTF-8, and only those.
  bool utf8_(unsigned char lead) {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    size_t tail = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (pos_ + tail >= text_.size()) {
      return false;
    }
    for (size_t i = 1; i <= tail; ++i) {
      const unsigned char c = byte_(pos_ + i);
      if (c < low || c > high) {
        return false;
      }
      low = 0x80;
      high = 0xBF;
    }
    pos_ += tail + 1;
    return true;
  }

  // The JSON number grammar. `integer` when it has neither fraction nor exponent, with `value` then exact.
  // False for what is left to the parser: numbers that might not be finite as a double, and, where the value
  // is wanted, integers too long to know at once which kind the parser gives them.
  bool number_(bool valueWanted, bool& integer, int64_t& value) {
    const bool negative = byte_(pos_) == '-';
    if (negative) {
      ++pos_;
    }
    const size_t size = text_.size();
    int64_t digits = 0;
    value = 0;
    if (pos_ < size && byte_(pos_) == '0') {
      ++pos_;
      digits = 1;
    } else {
      for (; pos_ < size && isDigit(byte_(pos_)); ++pos_) {
        if (++digits <= kExactIntegerDigits) {
          value = value * 10 + (byte_(pos_) - '0');
        }
      }
      if (digits == 0) {
        return false;
      }
    }
    integer = true;
    if (pos_ < size && byte_(pos_) == '.') {
      ++pos_;
      const size_t fraction = pos_;
      while (pos_ < size && isDigit(byte_(pos_))) {
        ++pos_;
      }
      if (pos_ == fraction) {
        return false;
      }
      integer = false;
    }
    int64_t exponent = 0;
    if (pos_ < size && (byte_(pos_) == 'e' || byte_(pos_) == 'E')) {
      ++pos_;
      bool negativeExponent = false;
      if (pos_ < size && (byte_(pos_) == '+' || byte_(pos_) == '-')) {
        negativeExponent = byte_(pos_) == '-';
        ++pos_;
      }
      const size_t first = pos_;
      for (; pos_ < size && isDigit(byte_(pos_)); ++pos_) {
        exponent = std::min(kExponentCap, exponent * 10 + (byte_(pos_) - '0'));
      }
      if (pos_ == first) {
        return false;
      }
      exponent = negativeExponent ? -exponent : exponent;
      integer = false;
    }
    // Below 10^(digits + exponent) in magnitude.
    if (digits + exponent > kSurelyFiniteDigits) {
      return false;
    }
    if (valueWanted && integer && digits > kExactIntegerDigits) {
      return false;
    }
    value = negative ? -value : value;
    return true;
  }

  bool literal_(std::string_view word) {
    if (byte_(pos_) != static_cast<unsigned char>(word.front()) || text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The parser's own pass, without building the document: for the texts the quick pass leaves to it. It refuses
// the same texts the library's parse refuses (nesting past the JSON bound among them).
class ParserKeyReader {
 public:
  using Json = nlohmann::json;

  explicit ParserKeyReader(ContentKeys& keys) : keys_(keys) {}

  bool null() { return other_(); }
  bool boolean(bool /*value*/) { return other_(); }
  bool number_integer(Json::number_integer_t value) { return integer_(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return integer_(value); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return other_(); }
  bool string(Json::string_t& value) {
    const Key key = memberKey_();
    if (key == Key::kMinVersion || key == Key::kMaxVersion) {
      (key == Key::kMinVersion ? keys_.minVersion : keys_.maxVersion) = std::move(value);
      return true;
    }
    setAbsent(key, keys_);
    return true;
  }
  bool binary(Json::binary_t& /*value*/) { return other_(); }
  bool start_object(std::size_t /*size*/) {
    rootIsObject_ = rootIsObject_ || depth_ == 0;
    return enter_();
  }
  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      key_ = keyOf(name);
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*size*/) { return enter_(); }
  bool end_array() {
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Exception& /*error*/) {
    errored_ = true;
    return false;
  }

  bool errored() const { return errored_; }

 private:
  // The key a value at this point belongs to: a top-level one, else none. Taken once.
  Key memberKey_() {
    if (depth_ != 1 || !rootIsObject_) {
      return Key::kOther;
    }
    return std::exchange(key_, Key::kOther);
  }
  template <class Integer>
  bool integer_(Integer value) {
    const Key key = memberKey_();
    if (key == Key::kNolType) {
      keys_.nolType = static_cast<int32_t>(value);
    } else {
      setAbsent(key, keys_);
    }
    return true;
  }
  bool other_() {
    setAbsent(memberKey_(), keys_);
    return true;
  }
  // The library's parse stops at the first container past the bound; so does this one.
  bool enter_() {
    other_();
    if (++depth_ <= Tavrin::kMaxJsonDepth) {
      return true;
    }
    errored_ = true;
    return false;
  }

  ContentKeys& keys_;
  int depth_ = 0;
  bool rootIsObject_ = false;
  bool errored_ = false;
  Key key_ = Key::kOther;
};

}  // namespace

bool readContentKeysQuickly(std::string_view content, ContentKeys& out) {
  QuickReader reader(content);
  if (reader.read(out)) {
    return true;
  }
  out = ContentKeys{};
  return false;
}

ContentKeys readContentKeys(std::string_view content) {
  ContentKeys keys;
  if (readContentKeysQuickly(content, keys)) {
    return keys;
  }
  ParserKeyReader reader(keys);
  const bool parsed = nlohmann::json::sax_parse(content, &reader, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || reader.errored()) {
    return ContentKeys{};
  }
  return keys;
}

}  // namespace wevra
