#pragma once

#include "cli/settings.h"

namespace jux::cli {

// Runs the subcommand the settings name: help and every unknown word print
// the help text, version the version, the others their command.
void resolveCommand(const Settings& settings);

}  // namespace jux::cli
