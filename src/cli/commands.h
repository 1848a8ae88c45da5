#pragma once

#include "cli/settings.h"

namespace jux::cli {

void infoCommand(const Settings& settings);
void listCommand(const Settings& settings);
void fileCommand(const Settings& settings);
void installCommand(const Settings& settings);
void removeCommand(const Settings& settings);

}  // namespace jux::cli
