#include <cstdio>

#include "cli/commands.h"

namespace jux::cli {

void removeCommand(const Settings&) { std::puts("This subcommand is not available yet"); }

}  // namespace jux::cli
