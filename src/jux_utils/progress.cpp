#include "jux_utils/progress.h"

#include <cstdio>

namespace jux {

namespace {

class StandardOutput final : public ProgressSink {
 public:
  // Once the output has failed (its reader went away) the reports stop;
  // the work goes on.
  void line(std::initializer_list<std::string_view> pieces) override {
    if (std::ferror(stdout))
      return;
    for (std::string_view piece : pieces)
      std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
  }
};

}  // namespace

ProgressSink& standardOutputProgress() {
  // Built on the first call and shared by every caller, so the reference may be kept.
  static StandardOutput sink;
  return sink;
}

void RecordedProgress::line(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces)
    text_.append(piece);
  text_.push_back('\n');
}

}  // namespace jux
