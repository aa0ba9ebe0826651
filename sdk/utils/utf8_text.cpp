#include "sdk/utils/utf8_text.h"

#include <google/protobuf/descriptor.h>

#include <vector>

namespace wevra {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at `pos`, or 0 when it is ill-formed; then
// `subpart` is the length of its maximal subpart (the bytes that could still have begun a well-formed
// sequence), at least 1. The ranges are those of the standard's table of well-formed byte sequences.
size_t sequenceAt(std::string_view text, size_t pos, size_t* subpart) {
  const auto byteAt = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  // The second byte's range; every later byte is a plain continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : low;    // overlong below U+0800
    high = lead == 0xED ? 0x9F : high;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : low;    // overlong below U+10000
    high = lead == 0xF4 ? 0x8F : high;  // above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const bool fits = pos + i < text.size() && (i == 1 ? byteAt(pos + i) >= low && byteAt(pos + i) <= high
                                                       : byteAt(pos + i) >= 0x80 && byteAt(pos + i) <= 0xBF);
    if (!fits) {
      *subpart = i;
      return 0;
    }
  }
  return length;
}

// Text fields of proto3 records are the ones the runtime and the host's decoders check; proto2 texts
// (the server records a few answers carry) are not, and keep their bytes.
bool isCheckedText(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_STRING && field->file()->syntax() == FileDescriptor::SYNTAX_PROTO3;
}

// Walks every checked text field of `record`, true when one is ill-formed. Without `repair` it only reads
// and stops at the first: the common case, a record without a bad text, costs one walk and changes
// nothing. With it (the same record, writable) every bad text is replaced. Maps are walked through their
// entries' view, the only one reflection offers; the map is rebuilt from repaired entries, so a key
// repaired into another entry's key leaves one of the two.
bool walkTexts(const Message& record, Message* repair) {
  const Reflection* reflection = record.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(record, &fields);
  std::string scratch;
  bool found = false;
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection->FieldSize(record, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (isCheckedText(field)) {
        const std::string& value = repeated ? reflection->GetRepeatedStringReference(record, field, i, &scratch)
                                            : reflection->GetStringReference(record, field, &scratch);
        if (isValidUtf8(value)) {
          continue;
        }
        found = true;
        if (repair == nullptr) {
          return true;
        }
        std::string repaired = toValidUtf8(value);
        if (repeated) {
          reflection->SetRepeatedString(repair, field, i, std::move(repaired));
        } else {
          reflection->SetString(repair, field, std::move(repaired));
        }
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (repair == nullptr) {
          const Message& nested =
              repeated ? reflection->GetRepeatedMessage(record, field, i) : reflection->GetMessage(record, field);
          if (walkTexts(nested, nullptr)) {
            return true;
          }
        } else {
          Message* nested = repeated ? reflection->MutableRepeatedMessage(repair, field, i)
                                     : reflection->MutableMessage(repair, field);
          found = walkTexts(*nested, nested) || found;
        }
      }
    }
  }
  return found;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  size_t subpart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = sequenceAt(text, pos, &subpart);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kReplacement.size());
  size_t subpart = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = sequenceAt(text, pos, &subpart);
    if (length == 0) {
      out += kReplacement;
      pos += subpart;
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  return out;
}

void makeTextFieldsValidUtf8(Message& record) {
  if (walkTexts(record, nullptr)) {
    (void)walkTexts(record, &record);
  }
}

}  // namespace wevra
