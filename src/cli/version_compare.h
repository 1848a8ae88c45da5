#pragma once

#include <string_view>

namespace jux::cli {

// Orders two version texts the way package managers usually do: both are cut
// into runs of digits and runs of letters (any other character only separates
// runs) and compared run by run. Digit runs compare as numbers, letter runs
// byte-wise, and a digit run is newer than a letter run; when one text runs
// out of runs first, the other is newer. Texts equal by these rules but
// different as bytes fall back to byte order, so only identical texts compare
// equal. Returns a negative value when a is older than b, zero when they are
// the same, a positive value when a is newer.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace jux::cli
