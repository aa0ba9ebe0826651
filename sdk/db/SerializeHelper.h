#pragma once

#include <cstdint>
#include <string>

namespace wevra {

// Codec between plain values and the encoded `Serialize::SerializeValue` in which the legacy
// information store kept its values: one field set, chosen by the value's type. A default value
// encodes to an empty text, which every reader reads back as the default. Damaged bytes give whatever
// the parser had read before it stopped, else the default.
class SerializeHelper {
 public:
  SerializeHelper() = delete;

  static int64_t asInt64(const std::string& bytes);
  static int32_t asInt32(const std::string& bytes);
  static std::string asString(const std::string& bytes);
  static bool asBool(const std::string& bytes);
  static float asFloat(const std::string& bytes);
  static double asDouble(const std::string& bytes);

  static std::string byInt64(int64_t value);
  static std::string byInt32(int32_t value);
  static std::string byString(std::string value);
  static std::string byBool(bool value);
  static std::string byFloat(float value);
  static std::string byDouble(double value);
};

}  // namespace wevra
