/*
 * Turns plain values into protobuf bytes and back. Each writer sets one field of a fresh message
 * and passes it to encode; each reader parses the bytes and returns one field. Reader and writer
 * must be of the same type: bytes from byInt64 read with asInt32 give the default, because a
 * different field is read.
 */
#include "sdk/db/SerializeHelper.h"

#include <utility>

#include "serialize.pb.h"

namespace wevra {

namespace {

Serialize::SerializeValue parse(const std::string& bytes) {
  Serialize::SerializeValue value;
  // A failed parse keeps what was read so far; the legacy copy takes that as the value.
  (void)value.ParseFromString(bytes);
  return value;
}

// The partial form skips protobuf's check for required fields, so a message with a single field
// set is still encoded.
std::string encode(const Serialize::SerializeValue& value) {
  std::string out;
  (void)value.SerializePartialToString(&out);
  return out;
}

}  // namespace

int64_t SerializeHelper::asInt64(const std::string& bytes) { return parse(bytes).int64value(); }
int32_t SerializeHelper::asInt32(const std::string& bytes) { return parse(bytes).int32value(); }
// Returns a copy, because the parsed message is gone once this statement ends.
std::string SerializeHelper::asString(const std::string& bytes) { return parse(bytes).stringvalue(); }
bool SerializeHelper::asBool(const std::string& bytes) { return parse(bytes).boolvalue(); }
float SerializeHelper::asFloat(const std::string& bytes) { return parse(bytes).floatvalue(); }
double SerializeHelper::asDouble(const std::string& bytes) { return parse(bytes).doublevalue(); }

std::string SerializeHelper::byInt64(int64_t value) {
  Serialize::SerializeValue v;
  v.set_int64value(value);
  return encode(v);
}

std::string SerializeHelper::byInt32(int32_t value) {
  Serialize::SerializeValue v;
  v.set_int32value(value);
  return encode(v);
}

std::string SerializeHelper::byString(std::string value) {
  Serialize::SerializeValue v;
  v.set_stringvalue(std::move(value));
  return encode(v);
}

std::string SerializeHelper::byBool(bool value) {
  Serialize::SerializeValue v;
  v.set_boolvalue(value);
  return encode(v);
}

std::string SerializeHelper::byFloat(float value) {
  Serialize::SerializeValue v;
  v.set_floatvalue(value);
  return encode(v);
}

std::string SerializeHelper::byDouble(double value) {
  Serialize::SerializeValue v;
  v.set_doublevalue(value);
  return encode(v);
}

}  // namespace wevra
