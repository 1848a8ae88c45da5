#include "cli/interruption.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

namespace jux::cli {

namespace {

StopRequest theStopRequest;

void onSignal(int signal) {
  theStopRequest.raise(signal);
}

}  // namespace

void watchInterruptions() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for a hook returns at once, so the hook can be
  // ended without delay.
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(signal, &action, nullptr);
  // A reader that goes away ("| head -1") must not kill the run halfway
  // through a package: writes to it fail instead, and the reports stop.
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

const StopRequest& stopRequest() {
  return theStopRequest;
}

bool interrupted(const Error& error) {
  return isInterruption(error);
}

void exitInterrupted(const std::string& what) {
  // A hook that had the terminal may have been interrupted by the user's
  // Ctrl-C alone, which reached only its own process group.
  const int signal = theStopRequest.raised() ? theStopRequest.signal() : SIGINT;
  std::fflush(stdout);
  std::printf("Interrupted by %s%s\n", signalAbbreviation(signal).c_str(), what.c_str());
  std::fflush(stdout);
  std::exit(128 + signal);
}

void exitIfInterrupted() {
  if (theStopRequest.raised())
    exitInterrupted();
}

int endOfRun(int status) {
  exitIfInterrupted();
  return status;
}

}  // namespace jux::cli
