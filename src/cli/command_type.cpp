/*
 * Maps a command-line word to a subcommand by exact comparison with a fixed table. A word that
 * matches nothing becomes help, so isHelpRequest is needed to tell a written request for help from
 * an unknown word.
 */
#include "cli/command_type.h"

#include <array>
#include <utility>

namespace jux::cli {

commandType getCommandType(std::string_view subcommand) {
  static constexpr std::array<std::pair<std::string_view, commandType>, 6> words{{
      {"version", commandType::version},
      {"info", commandType::info},
      {"list", commandType::list},
      {"install", commandType::install},
      {"remove", commandType::remove},
      {"file", commandType::file},
  }};
  for (const auto& [word, type] : words) {
    if (word == subcommand)
      return type;
  }
  return commandType::help;
}

bool isHelpRequest(std::string_view subcommand) {
  for (std::string_view word : {"help", "-h", "--h", "-help", "--help"}) {
    if (word == subcommand)
      return true;
  }
  return false;
}

}  // namespace jux::cli
