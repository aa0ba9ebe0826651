/*
 * Converts protobuf messages to JSON and back by reflection, so it works for message types it
 * never names. The way out is built by hand: protoToJson walks the fields that are set and scalar
 * converts one value, calling protoToJson again for a nested message. The way in is left to
 * protobuf's own JSON parser.
 */
#include "tools/server/proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <vector>

namespace wevra::tools {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// An index of 0 or more picks an element of a repeated field; -1 reads a singular one. The caller
// must match this to the field, since reflection aborts when a singular getter meets a repeated
// field or the reverse.
nlohmann::json scalar(const Message& message, const FieldDescriptor* field, int index) {
  const Reflection* r = message.GetReflection();
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field);
    // Covers bytes fields as well as string fields; bytes come out raw, not as the base64 of the
    // canonical mapping.
    case FieldDescriptor::CPPTYPE_STRING: {
      // Broken UTF-8 is replaced when the answer is written out (see the control channel's dump).
      return rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return protoToJson(rep ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field));
  }
  return nullptr;
}

}  // namespace

nlohmann::json protoToJson(const Message& message) {
  nlohmann::json out = nlohmann::json::object();
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so an empty repeated field, or a zero in a field without
  // presence, leaves no key in the result.
  r->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    // Must be tested before is_repeated: a map field is also a repeated field of entry messages
    // and would otherwise become a list of key and value objects.
    if (field->is_map()) {
      nlohmann::json map = nlohmann::json::object();
      const FieldDescriptor* key = field->message_type()->map_key();
      const FieldDescriptor* value = field->message_type()->map_value();
      for (int i = 0; i < r->FieldSize(message, field); ++i) {
        const Message& entry = r->GetRepeatedMessage(message, field, i);
        nlohmann::json k = scalar(entry, key, -1);
        // JSON keys are strings, so an integer key 7 is dumped to "7" and a bool to "true". A
        // string key is taken directly because dump would put quotes inside it. The value is read
        // even when it is a default, so a zero still appears under its key.
        map[k.is_string() ? k.get<std::string>() : k.dump()] = scalar(entry, value, -1);
      }
      out[field->name()] = std::move(map);
    } else if (field->is_repeated()) {
      nlohmann::json list = nlohmann::json::array();
      for (int i = 0; i < r->FieldSize(message, field); ++i) list.push_back(scalar(message, field, i));
      out[field->name()] = std::move(list);
    } else {
      out[field->name()] = scalar(message, field, -1);
    }
  }
  return out;
}

bool protoFromJson(const nlohmann::json& json, Message* out, std::string* error) {
  google::protobuf::util::JsonParseOptions options;
  // An unknown name fails the parse, so a misspelled field is reported instead of dropped.
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(json.dump(), out, options);
  if (!status.ok()) {
    if (error != nullptr) *error = std::string(status.message());
    return false;
  }
  return true;
}

}  // namespace wevra::tools
