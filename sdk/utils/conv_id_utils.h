#pragma once

#include <string>
#include <vector>

namespace wevra {

// Pieces between ':' separators. Empty pieces count: "a::b" gives a, "" and b; a trailing ':' gives an empty
// last piece; an empty text gives one empty piece.
std::vector<std::string> splitString(const std::string& text);

// For a four-part one-to-one or stranger conversation id "x:y:uidA:uidB": uidB when uidA is the current user,
// else uidA (also when neither is). Empty when either text is empty or the id has not exactly four parts.
// The result is text; parse it with safeStoll, never with a throwing parser.
std::string getOtherUidFromConvId(const std::string& currentUid, const std::string& convId);

// 2 when the third part of the id is the current user, 1 when the fourth is, else 0 (also for an empty text
// or an id without exactly four parts).
int getModeFromStrangerConvId(const std::string& currentUid, const std::string& convId);

}  // namespace wevra
