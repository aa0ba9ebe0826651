#pragma once

#include <string>

// Dotted version texts, compared component by component; a missing or empty component counts as 0, so "1.2"
// equals "1.2.0". Characters are not validated: anything but '.' adds its code minus that of '0'.

// 1 when a > b, 0 when equal, -1 when a < b.
int versionCompare(const std::string& a, const std::string& b);
// a >= b.
bool versionMaxOrEq(const std::string& a, const std::string& b);
// a <= b.
bool versionMinOrEq(const std::string& a, const std::string& b);
