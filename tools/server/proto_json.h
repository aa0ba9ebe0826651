#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <string>

namespace wevra::tools {

// Set fields only, under their schema names; 64-bit integers stay numbers (not the quoted form of the
// canonical mapping) so a test reads them as it wrote them; enums are numbers; maps are objects.
nlohmann::json protoToJson(const google::protobuf::Message& message);

// The canonical JSON mapping (schema or camel-case names, numbers or quoted numbers); merged into `out`.
// False with the parser's text when the object does not fit the schema.
bool protoFromJson(const nlohmann::json& json, google::protobuf::Message* out, std::string* error);

}  // namespace wevra::tools
