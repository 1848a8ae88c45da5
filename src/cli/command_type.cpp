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

}  // namespace jux::cli
