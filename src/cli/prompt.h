#pragma once

#include <string>

namespace jux::cli {

// Writes the question without a line break and reads one answer line.
// Accepts only "y" or "yes" (shown as [y\N]).
bool askDefaultNo(const std::string& question);
// Declines only "n" or "no"; an empty line or the end of input accepts
// (shown as [Y\n]).
bool askDefaultYes(const std::string& question);

}  // namespace jux::cli
