#include "cli/dispatch.h"

#include "cli/command_type.h"
#include "cli/commands.h"
#include "cli/help.h"

namespace jux::cli {

void resolveCommand(const Settings& settings) {
  switch (getCommandType(settings.subcommand)) {
    case commandType::help:
      printHelp();
      return;
    case commandType::version:
      printVersion();
      return;
    case commandType::info:
      infoCommand(settings);
      return;
    case commandType::list:
      listCommand(settings);
      return;
    case commandType::file:
      fileCommand(settings);
      return;
    case commandType::install:
      installCommand(settings);
      return;
    case commandType::remove:
      removeCommand(settings);
      return;
  }
}

}  // namespace jux::cli
