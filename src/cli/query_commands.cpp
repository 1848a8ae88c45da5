#include <cstdio>

#include "cli/commands.h"

namespace jux::cli {

void infoCommand(const Settings&) { std::puts("This subcommand is not available yet"); }

void listCommand(const Settings&) { std::puts("This subcommand is not available yet"); }

void fileCommand(const Settings&) { std::puts("This subcommand is not available yet"); }

}  // namespace jux::cli
