// The configuration file is YAML; yaml-cpp throws on malformed text and the
// reader must turn every such case into the defaults, never a crash.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "jux_utils/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static jux::fuzz::InputFile file;
  file.write(jux::fuzz::asText(data, size));
  jux::JUXConfig = {};
  jux::ReadConfig(file.path());
  return 0;
}
