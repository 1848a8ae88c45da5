#pragma once

#include <string>

#include "jux_utils/sys/stop_request.h"

namespace jux {

// Reads one answer line from descriptor 0, up to and including its line
// break, or the rest of the input when it ends first; a read error counts as
// the end. Reads byte by byte so that nothing beyond the line is consumed and
// answers piped in for later questions stay in the pipe.
// A read interrupted by a signal that raised stop ends the line there.
std::string readAnswerLine(const StopRequest* stop = nullptr);

// The answer lower-cased and stripped of leading and trailing white space.
std::string normalizeAnswer(const std::string& line);

// Whether a normalized answer is "y" or "yes".
bool isYes(const std::string& normalized);
// Whether a normalized answer is "n" or "no".
bool isNo(const std::string& normalized);

}  // namespace jux
