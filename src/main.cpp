/*
 * Reads the configuration before resolving the flags, then exits with the command's result.
 */
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "jux_utils/config.h"

int main(int argc, char** argv) {
  jux::ReadConfig(JUX_CONFIG_PATH);
  const jux::cli::Settings settings = jux::cli::resolveFlags(argc, argv);
  return jux::cli::resolveCommand(settings);
}
