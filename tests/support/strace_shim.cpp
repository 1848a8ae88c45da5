/*
 * Runs jux under strace, itself under timeout, and counts calls in the resulting trace. In
 * runJuxTraced trace is the path strace writes to, while mostCallsOfOneKind takes the trace's
 * text, so a caller reads the file in between. runJuxTraced does not look for strace itself;
 * haveStrace answers that beforehand.
 */
#include "support/strace_shim.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "support/superuser.h"

namespace jux::test {

bool haveStrace() {
  if (::access(kStrace, X_OK) == 0)
    return true;
  if (isRoot()) {
    CliOptions options;
    options.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
    const std::string install =
        "apt-get install -y -qq --no-install-recommends strace >/dev/null 2>&1 || "
        "{ apt-get update -qq && apt-get install -y -qq --no-install-recommends strace; }";
    runProgram("/bin/sh", {"-c", install}, options);
  }
  return ::access(kStrace, X_OK) == 0;
}

CliOptions tracedOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  CliOptions options;
  // Options already in the environment are kept; detect_leaks=0 comes last because a later setting
  // overrides an earlier one.
  options.extraEnv = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
  return options;
}

CliResult runJuxTraced(const std::vector<std::string>& juxArgs,
                       const std::vector<std::string>& straceOptions, const std::string& trace) {
  // timeout sends its signal after 60 seconds and SIGKILL 5 seconds later.
  std::vector<std::string> args = {"-k", "5",  "60",  kStrace, "-f",         "-qq",
                                   "-y", "-o", trace, "-e",    "signal=none"};
  for (const std::string& option : straceOptions) {
    args.push_back("-e");
    args.push_back(option);
  }
  args.push_back(juxBinary());
  args.insert(args.end(), juxArgs.begin(), juxArgs.end());
  return runProgram("/usr/bin/timeout", args, tracedOptions());
}

int mostCallsOfOneKind(const std::string& trace) {
  std::map<std::string, int> counts;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const size_t paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space)
      continue;
    std::string call = line.substr(space, paren - space);
    call.erase(0, call.find_first_not_of(' '));
    // With -f a line starts with the process id: "12 openat(..." counts under "12 openat", so two
    // processes making the same call are counted apart.
    ++counts[line.substr(0, space) + " " + call];
  }
  int most = 0;
  for (const auto& [key, count] : counts)
    most = std::max(most, count);
  return most;
}

}  // namespace jux::test
