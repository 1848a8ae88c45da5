#include "cli/prompt.h"

#include <cstdio>

#include "jux_utils/sys/input.h"

namespace jux::cli {

namespace {

std::string ask(const std::string& question) {
  std::fputs(question.c_str(), stdout);
  std::fflush(stdout);
  return normalizeAnswer(readAnswerLine());
}

}  // namespace

bool askDefaultNo(const std::string& question) {
  return isYes(ask(question));
}

bool askDefaultYes(const std::string& question) {
  return !isNo(ask(question));
}

}  // namespace jux::cli
