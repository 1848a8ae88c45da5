#pragma once

#include "cli/settings.h"

namespace jux::cli {

// Each command returns the status the process ends with.

int infoCommand(const Settings& settings);
int listCommand(const Settings& settings);
int fileCommand(const Settings& settings);
int installCommand(const Settings& settings);
int removeCommand(const Settings& settings);

}  // namespace jux::cli
