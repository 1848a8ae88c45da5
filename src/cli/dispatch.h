#pragma once

#include "cli/settings.h"

namespace jux::cli {

// Runs the subcommand the settings name and returns the status to end with:
// help and every unknown word print the help text (an unknown word ends with
// the usage status), version the version, the others their command.
int resolveCommand(const Settings& settings);

}  // namespace jux::cli
