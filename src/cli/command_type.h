#pragma once

#include <cstdint>
#include <string_view>

namespace jux::cli {

// The subcommands the program knows; every other word is help.
enum class commandType : std::uint8_t {
  help = 0,
  version = 1,
  info = 2,
  list = 3,
  install = 4,
  remove = 5,
  file = 6,
};

// The subcommand the word names. The comparison is exact: "Install" is help.
commandType getCommandType(std::string_view subcommand);

// Whether the word asks for the help text: help itself, or the help flag
// written in place of a subcommand (-h, --h, -help, --help). No argument at
// all counts as help too.
bool isHelpRequest(std::string_view subcommand);

}  // namespace jux::cli
