#pragma once

namespace jux::cli {

// Writes the message, printf-style, to standard error behind the local date
// and time ("2026/12/20 06:20:19 "), adds a line break only when the message
// lacks one, and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same message, written the same way, for a failure the run goes on
// after.
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace jux::cli
