#pragma once

#include <atomic>
#include <string>

#include "jux_utils/error.h"

namespace jux {

// A request to stop the run, raised by a signal handler of the front end and
// looked at by the library where stopping is safe: between the members of a
// package, between the entries of a sweep, while a child process runs.
class StopRequest {
 public:
  // Safe in a signal handler: a lock-free store.
  void raise(int signal) noexcept { signal_.store(signal, std::memory_order_relaxed); }
  // The signal that asked to stop, 0 when none did.
  int signal() const noexcept { return signal_.load(std::memory_order_relaxed); }
  bool raised() const noexcept { return signal() != 0; }

 private:
  std::atomic<int> signal_{0};
  static_assert(std::atomic<int>::is_always_lock_free);
};

// "SIGINT" for SIGINT, and so on.
std::string signalAbbreviation(int signal);

// The error with which a stopped run unwinds: "interrupted by SIGINT".
Error interruptedError(int signal);
// Whether an error is one of those.
bool isInterruption(const Error& error);

}  // namespace jux
