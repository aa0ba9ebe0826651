#pragma once
// The demo's own lines, kept apart from what the library and its stores print: each starts with "[demo",
// the seconds since the demo started and, for a user's step, the user.
#include <string>

namespace wevra::demo {

// Seconds since the process started the demo clock (the first call).
double sinceStart();

// One line of the demo: "[demo +1.234s] text".
void say(const std::string& text);
// A line that is no step of the demo: a notification in its JSON form (--json) as it arrives.
void sayRaw(const std::string& text);

}  // namespace wevra::demo
