/*
 * Hands the settings to the command that the subcommand names and passes its status back.
 */
#include "cli/dispatch.h"

#include "cli/command_type.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help.h"

namespace jux::cli {

int resolveCommand(const Settings& settings) {
  switch (getCommandType(settings.subcommand)) {
    case commandType::help:
      printHelp();
      // Unknown words also arrive here as help, so the word is looked at again: "--help" ends with
      // 0, "instal" with 2.
      return isHelpRequest(settings.subcommand) ? kExitSuccess : kExitUsage;
    case commandType::version:
      printVersion();
      return kExitSuccess;
    case commandType::info:
      return infoCommand(settings);
    case commandType::list:
      return listCommand(settings);
    case commandType::file:
      return fileCommand(settings);
    case commandType::install:
      return installCommand(settings);
    case commandType::remove:
      return removeCommand(settings);
  }
  return kExitUsage;
}

}  // namespace jux::cli
