#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace wevra {

// The edit record of a message, kept as JSON text in its ext "s:edit_info".
struct MessageEditInfo {
  bool content_is_edited = false;
  // User id of the editor.
  int64_t content_editor = 0;
  int64_t content_edit_time = 0;

  bool operator==(const MessageEditInfo&) const = default;
};

// Each key with its default when absent; throws the JSON library's type_error when the value is not an
// object or a present key holds the wrong kind ("content_is_edited" a boolean, the other two numbers).
// A number that is not a whole value within int64 (a fraction, or out of range) reads as absent.
void from_json(const nlohmann::json& json, MessageEditInfo& info);

}  // namespace wevra
