#pragma once

#include <string>

namespace Tavrin {

// Queries about the machine and the process. `Sys` is a namespace, not a class, so that the system
// information functions (base/sysinfo.h) can join it from their own header; the environment calls live
// here because the logger needs them before anything else of the base library exists.
namespace Sys {

// The variable's value, read through a 1,024-byte buffer: values up to 1,023 bytes come back whole; a longer
// value, a missing variable or any other failure gives the empty text.
std::string getEnv(const std::string& name);

// Sets (or replaces) the variable; false when the write fails.
bool setEnv(const std::string& name, const std::string& value);

}  // namespace Sys

}  // namespace Tavrin
