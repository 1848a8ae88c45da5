#pragma once

namespace jux::cli {

// Writes the help text to standard output. The bold escape sequences are
// written whether or not standard output is a terminal.
void printHelp();

// Writes the program name and its version on two lines to standard output.
void printVersion();

}  // namespace jux::cli
