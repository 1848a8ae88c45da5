#include "jux_utils/progress.h"

#include <cstdio>

namespace jux {

void progressLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace jux
