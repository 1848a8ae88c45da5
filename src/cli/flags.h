#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/command_type.h"
#include "cli/settings.h"

namespace jux::cli {

// A one-letter flag bound to a setting: bound to a text it takes a value, bound
// to a boolean it is a switch. Several sets share a flag and so its setting.
struct Flag {
  std::string_view name;
  std::string_view description;
  std::string Settings::*text = nullptr;
  bool Settings::*toggle = nullptr;
};

struct FlagSet {
  std::string_view name;
  std::span<const Flag> flags;

  const Flag* find(std::string_view flagName) const;
};

// The flags a subcommand accepts; nullptr for the subcommands that take none.
const FlagSet* flagSetFor(commandType type);

// Why reading the command line ends the process instead of yielding settings.
struct FlagStop {
  bool helpRequested = false;  // -h or -help: the help text, exit status 0
  std::string errorLine;       // otherwise: this line on standard error, exit status 2
};

// Reads the subcommand and its flags from the arguments after the program
// name. Flags are read only directly after the subcommand; what follows them
// stays in subcommandArgs.
std::expected<Settings, FlagStop> parseCommandLine(std::span<const std::string> args);

// parseCommandLine on the process's arguments. A help request prints the help
// text and exits 0; a flag error prints its line to standard error, the help
// text to standard output and exits 2.
Settings resolveFlags(int argc, const char* const* argv);

}  // namespace jux::cli
