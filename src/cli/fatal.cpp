/*
 * Formats a message into one string and writes it to standard error as a stamped line; fatal then
 * ends the process, while printError returns to its caller.
 */
#include "cli/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace jux::cli {

namespace {

__attribute__((format(printf, 1, 0))) void writeError(const char* format, va_list args) {
  // Standard output goes first, so that lines printed earlier do not turn up after the error on a
  // shared terminal.
  std::fflush(stdout);

  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local))
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  va_list copy;
  va_copy(copy, args);
  // The measuring pass uses up its list, so it gets a copy.
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    std::vsnprintf(message.data(), message.size() + 1, format, args);

  if (message.empty() || message.back() != '\n')
    message += '\n';
  std::fputs(stamp, stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeError(format, args);
  va_end(args);
  std::exit(1);
}

void printError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeError(format, args);
  va_end(args);
}

}  // namespace jux::cli
