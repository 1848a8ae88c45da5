#pragma once

#include <string>
#include <vector>

namespace jux {

struct JUXConfigStruct {
  std::vector<std::string> CompilationEnv;  // extra NAME=value entries for source builds
  bool SilentCompilation = false;           // child processes get the null device
};

// The process-wide configuration: defaults until ReadConfig fills it once at
// start-up, read-only afterwards.
extern JUXConfigStruct JUXConfig;

// Reads the configuration file into JUXConfig. Never fails: a missing,
// unreadable or malformed file leaves the defaults.
void ReadConfig(const std::string& path = JUX_CONFIG_PATH);

}  // namespace jux
