#pragma once
// Host records as a conversion that sets every text field would write them, to hold the conversions' bytes
// against: proto3 writes no empty text of implicit presence, so only a text with presence (optional) that a
// conversion leaves unset changes a byte.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <string>

namespace wevra::test {

// Sets every empty text field to "" explicitly, in the record and in every sub-record it holds (maps, which
// the conversions copy whole, aside). Members of a oneof are left as they are: setting one would choose it.
inline void setEmptyTextsExplicitly(google::protobuf::Message& record) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* descriptor = record.GetDescriptor();
  const google::protobuf::Reflection* reflection = record.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_map()) continue;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated() &&
        field->real_containing_oneof() == nullptr) {
      if (reflection->GetString(record, field).empty()) reflection->SetString(&record, field, "");
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(record, field); ++j) {
          setEmptyTextsExplicitly(*reflection->MutableRepeatedMessage(&record, field, j));
        }
      } else if (reflection->HasField(record, field)) {
        setEmptyTextsExplicitly(*reflection->MutableMessage(&record, field));
      }
    }
  }
}

// The record's wire bytes with map entries in key order, so that two equal records compare equal.
inline std::string deterministicBytes(const google::protobuf::Message& record) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    (void)record.SerializePartialToCodedStream(&coded);
  }
  return bytes;
}

}  // namespace wevra::test
