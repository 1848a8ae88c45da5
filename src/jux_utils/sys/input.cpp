/*
 * Turns a line typed on standard input into a yes, a no or neither: isYes and isNo compare whole
 * words exactly, so the line from readAnswerLine must pass through normalizeAnswer first.
 */
#include "jux_utils/sys/input.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace jux {

std::string readAnswerLine(const StopRequest* stop) {
  // A prompt without a line break may still sit in the buffer when the read blocks.
  std::fflush(stdout);
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR && (stop == nullptr || !stop->raised()))
      continue;
    // End of input before any byte gives an empty line, while a bare Enter gives "\n".
    if (n <= 0)
      break;
    line += c;
    if (c == '\n')
      break;
  }
  return line;
}

std::string normalizeAnswer(const std::string& line) {
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(line[begin])))
    ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1])))
    --end;
  std::string answer = line.substr(begin, end - begin);
  for (char& c : answer)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer;
}

bool isYes(const std::string& normalized) {
  return normalized == "y" || normalized == "yes";
}

bool isNo(const std::string& normalized) {
  return normalized == "n" || normalized == "no";
}

}  // namespace jux
