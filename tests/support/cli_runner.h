#pragma once

#include <optional>
#include <string>
#include <vector>

namespace jux::test {

struct CliOptions {
  std::string input;                  // fed to standard input, then end of file
  std::string workDir;                // empty: the test's own
  std::vector<std::string> extraEnv;  // NAME=value entries added to the environment
  bool asNobody = false;              // as an ordinary user (root: setpriv to uid/gid 65534)
  // Prefix the command (for example {"unshare", "-m", "--", "sh", "-c", ...});
  // the jux binary and its arguments follow these words.
  std::vector<std::string> wrapper;
};

struct CliResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Path of the jux binary under test.
const char* juxBinary();

// Runs the program with the arguments and captures both output streams.
CliResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const CliOptions& options = {});

// Runs the built jux with the arguments.
CliResult runJux(const std::vector<std::string>& args, const CliOptions& options = {});

// jux started with its standard output line-buffered into a pipe, for a
// test that acts at a given line of the output and reaps the child itself.
struct WatchedJux {
  int pid = -1;
  int out = -1;  // the pipe's read end; the caller closes it
};
// Standard input is the null device; standard error goes to errFd, or the
// null device when it is -1. nullopt when it cannot be started.
std::optional<WatchedJux> startWatchedJux(const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv = {},
                                          int errFd = -1);

// stderr with the leading "YYYY/MM/DD HH:MM:SS " of a fatal message replaced
// by "<time> ", so tests can compare it exactly.
std::string maskTimestamp(const std::string& err);

}  // namespace jux::test
