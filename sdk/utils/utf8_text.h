#pragma once

// Texts bound for the host's records. The host schema's text fields must hold UTF-8, and a strict decoder
// refuses a whole record for one bad byte; a server text (message content, ids, ext values, a foreign
// frame's fields) is whatever the server sent. The stores keep it as it came; what the host is handed
// has every ill-formed sequence replaced by U+FFFD.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace wevra {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by one U+FFFD (the Unicode standard's
// recommended practice, as the web's decoders do); well-formed sequences are kept byte for byte.
std::string toValidUtf8(std::string_view text);

// The same, in place, for every text field (not bytes) that a proto3 schema declares, at any depth of the
// record: singular and repeated fields, map keys and map values.
void makeTextFieldsValidUtf8(google::protobuf::Message& record);

}  // namespace wevra
