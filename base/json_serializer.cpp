#include "base/json_serializer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <exception>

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

}  // namespace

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
  doc_.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseFullPrecisionFlag>(json.data(), json.size());
  if (doc_.HasParseError()) {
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
