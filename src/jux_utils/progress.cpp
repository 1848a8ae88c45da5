#include "jux_utils/progress.h"

#include <cstdio>

namespace jux {

void progressLine(std::string_view text) {
  progressPiece(text);
  progressEnd();
}

void progressPiece(std::string_view piece) {
  std::fwrite(piece.data(), 1, piece.size(), stdout);
}

void progressEnd() {
  std::fputc('\n', stdout);
}

}  // namespace jux
