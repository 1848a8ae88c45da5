#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace jux::test {

// A jux stopped at a chosen line of its output. Run under ptrace, its main
// thread, which prints every line, is held at each of its system calls until
// the test has read what it wrote, so a signal sent at a line reaches jux
// before it makes one more call: the moment is the line, not how quickly the
// test got to read it. The programs jux starts (hooks, builds) run free; a
// line one prints while jux waits for it is acted on as it arrives.

// When to send the signal: given the number of a line of standard output
// (from 1) and its text.
using LineMoment = std::function<bool(int line, std::string_view text)>;

struct HeldRun {
  bool reached = false;  // the moment came and the signal was sent
  int lines = 0;         // the lines read when it was sent, or in all
  bool exited = false;   // it ended by exiting, with code
  int code = -1;
  int signal = 0;         // or the signal that ended it
  bool timedOut = false;  // killed for taking longer than allowed
  std::string out;        // all it wrote to standard output
};

// Runs jux with the arguments, its standard output line-buffered into a
// pipe, standard input the null device and standard error errFd (the null
// device when -1), sends sig at the first line for which moment holds, and
// returns once jux has ended; processes it leaves behind may keep the pipe
// open, so its end is not waited for. LeakSanitizer is off in the run: it
// cannot work in a traced process.
HeldRun runJuxHeld(const std::vector<std::string>& args, const LineMoment& moment, int sig,
                   const std::vector<std::string>& extraEnv = {}, int errFd = -1,
                   int timeoutSeconds = 60);

}  // namespace jux::test
