#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace jux {

// Starts a helper thread that never takes the signals a run stops on:
// SIGINT, SIGTERM and SIGHUP must reach the main thread, whose waits they
// interrupt. The mask is set around the start, so the thread is born with
// it and the caller's mask is as it was.
template <class Work>
std::thread startHelperThread(Work&& work) {
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::forward<Work>(work));
}

}  // namespace jux
