/*
 * Asks yes-or-no questions through one shared reader.
 */
#include "cli/prompt.h"

#include <cstdio>

#include "cli/interruption.h"
#include "jux_utils/sys/input.h"

namespace jux::cli {

namespace {

std::string ask(const std::string& question) {
  std::fputs(question.c_str(), stdout);
  std::fflush(stdout);
  std::string answer = normalizeAnswer(readAnswerLine(&stopRequest()));
  // Comes before the return so that a stop raised during the wait ends the run instead of passing
  // for a reply.
  exitIfInterrupted();
  return answer;
}

}  // namespace

bool askDefaultNo(const std::string& question) {
  return isYes(ask(question));
}

bool askDefaultYes(const std::string& question) {
  return !isNo(ask(question));
}

}  // namespace jux::cli
