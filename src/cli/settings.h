#pragma once

#include <string>
#include <vector>

namespace jux::cli {

// What the command line chose. Filled once by resolveFlags, read-only after.
struct Settings {
  std::string subcommand = "help";
  std::vector<std::string> subcommandArgs;
  std::string rootDir = "/";
  bool yesAll = false;
  bool buildSource = false;
  bool keepTempDir = false;
  bool forceInstall = false;
  bool pkgListNumbers = false;
  bool pkgListNames = false;
  bool pkgListVersions = false;
  bool pkgPaths = false;
};

}  // namespace jux::cli
