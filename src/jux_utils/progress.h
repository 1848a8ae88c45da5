#pragma once

#include <string>
#include <string_view>

namespace jux {

// The one channel through which the library reports what it does: a line on
// standard output ("Creating File: /r/usr/bin/tool"). A line break is added.
void progressLine(std::string_view text);

// Writes the pieces one after another as one line, without building it.
void progressPiece(std::string_view piece);
void progressEnd();

template <class... Parts>
void progress(const Parts&... parts) {
  (progressPiece(parts), ...);
  progressEnd();
}

}  // namespace jux
