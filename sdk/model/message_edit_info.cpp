#include "sdk/model/message_edit_info.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "sdk/model/web_payload_json.h"

namespace wevra {

namespace {

// The library would also take a boolean here, which the record does not: any other kind throws.
int64_t readNumber(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) {
    return 0;
  }
  if (!it->is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(), &*it);
  }
  return model_json::exactInt64(*it).value_or(0);
}

}  // namespace

void from_json(const nlohmann::json& json, MessageEditInfo& info) {
  // value() throws type_error 306 for a value that is not an object and 302 for a non-boolean flag.
  info.content_is_edited = json.value("content_is_edited", false);
  info.content_editor = readNumber(json, "content_editor");
  info.content_edit_time = readNumber(json, "content_edit_time");
}

}  // namespace wevra
