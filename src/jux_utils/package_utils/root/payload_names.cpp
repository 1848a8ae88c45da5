/*
 * Tests a path for line endings and spells a name's control bytes as escapes, byte by byte and
 * without shared state.
 */
#include "jux_utils/package_utils/root/payload_names.h"

namespace jux {

bool breaksFilesList(std::string_view path) {
  return path.find('\n') != std::string_view::npos || path.ends_with('\r');
}

std::string printableName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(name.size());
  for (char c : name) {
    // Without the cast a UTF-8 byte could be negative, pass the test below 0x20 and index kHex
    // wrongly.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace jux
