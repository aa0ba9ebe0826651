#include "base/json_serializer.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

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

// Every event goes to the document unchanged, except numbers: the parser hands them over as text
// (kParseNumbersAsStringsFlag) and they are converted here, exactly. RapidJSON 1.1's own converter
// reads past the end of its power table for a long mantissa with a large exponent, and misbehaves on a
// zero significand with an exponent.
class ExactNumberHandler {
 public:
  explicit ExactNumberHandler(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool value) { return doc_.Bool(value); }
  bool Int(int value) { return doc_.Int(value); }
  bool Uint(unsigned value) { return doc_.Uint(value); }
  bool Int64(int64_t value) { return doc_.Int64(value); }
  bool Uint64(uint64_t value) { return doc_.Uint64(value); }
  bool Double(double value) { return doc_.Double(value); }
  bool String(const char* text, rapidjson::SizeType length, bool copy) { return doc_.String(text, length, copy); }
  bool StartObject() { return ++depth_ <= kMaxJsonDepth && doc_.StartObject(); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return doc_.Key(text, length, copy); }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return doc_.EndObject(count);
  }
  bool StartArray() { return ++depth_ <= kMaxJsonDepth && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return doc_.EndArray(count);
  }

  // Without fraction and exponent, a number that fits into 64 bits (signed, else unsigned) is an
  // integer; everything else is the double nearest to it.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    const std::string_view number(text, length);
    const char* const first = number.data();
    const char* const last = first + number.size();
    if (number.find_first_of(".eE") == std::string_view::npos) {
      int64_t signedValue = 0;
      if (auto [end, error] = std::from_chars(first, last, signedValue); error == std::errc() && end == last) {
        return doc_.Int64(signedValue);
      }
      uint64_t unsignedValue = 0;
      if (auto [end, error] = std::from_chars(first, last, unsignedValue); error == std::errc() && end == last) {
        return doc_.Uint64(unsignedValue);
      }
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) {
      value = beyondDoubleRange(number);
    } else if (error != std::errc() || end != last) {
      return false;
    }
    return doc_.Double(value);
  }

 private:
  rapidjson::Document& doc_;
  int depth_ = 0;
};

// The library's own document builder (the one its parse uses without a callback) behind a count of open
// containers. Any parser callback makes that library's builder rescan the whole parent at every closing
// bracket, quadratic in sibling containers; counting here keeps the bound within the one pass of the parse.
// The library's parser and destructor do not recurse; what does is everything done with the value
// afterwards. The first container past the bound ends the parse at once, so a deep text costs no more than
// its first thousand levels.
class DepthBoundBuilder {
 public:
  using Json = nlohmann::json;

  DepthBoundBuilder(Json& result, bool allowExceptions) : dom_(result, allowExceptions) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return enter_() && dom_.start_object(size); }
  bool key(Json::string_t& name) { return dom_.key(name); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter_() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error) {
    return dom_.parse_error(position, lastToken, error);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  // Thrown or recorded as the builder does with any other parse error.
  bool enter_() {
    if (++depth_ <= kMaxJsonDepth) {
      return true;
    }
    return dom_.parse_error(0, std::string(),
                            Json::parse_error::create(101, 0,
                                                      "syntax error while parsing value - nesting deeper than " +
                                                          std::to_string(kMaxJsonDepth) + " levels",
                                                      nullptr));
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
};

}  // namespace

bool parseJsonDocument(rapidjson::Document& doc, std::string_view json) {
  bool parsed = false;
  auto generate = [&json, &parsed](rapidjson::Document& target) {
    rapidjson::MemoryStream memory(nonNull(json.data()), json.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    ExactNumberHandler handler(target);
    rapidjson::Reader reader;
    parsed =
        !reader.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseNumbersAsStringsFlag>(input, handler).IsError();
    return parsed;
  };
  doc.Populate(generate);
  return parsed;
}

nlohmann::json parseJson(std::string_view json, bool allowExceptions) {
  nlohmann::json result;
  DepthBoundBuilder builder(result, allowExceptions);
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
