/*
 * Words a stop signal as an error, and later recognises that error by EINTR plus the shared
 * prefix.
 */
#include "jux_utils/sys/stop_request.h"

#include <signal.h>
#include <string.h>

#include <cerrno>

namespace jux {

namespace {

constexpr std::string_view kInterrupted = "interrupted by ";

}  // namespace

std::string signalAbbreviation(int signal) {
  const char* name = ::sigabbrev_np(signal);
  // The name is null for a number the C library does not know.
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

Error interruptedError(int signal) {
  return Error(std::string(kInterrupted) + signalAbbreviation(signal), EINTR);
}

bool isInterruption(const Error& error) {
  // EINTR alone could also come from an interrupted system call.
  return error.code() == EINTR && error.message().starts_with(kInterrupted);
}

}  // namespace jux
