#include "jux_utils/sys/leftover_children.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/sys/directory_reader.h"
#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

constexpr int kGraceMilliseconds = 500;
constexpr int kPollMilliseconds = 10;

void sleepMilliseconds(long ms) {
  timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// The parent named in /proc/PID/stat: the field after the state, which
// follows the command name's closing parenthesis (the name may hold any
// byte, ")" included).
pid_t parentOf(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size())
    return -1;
  std::string_view rest = stat.substr(close + 4);  // ") S " then the parent
  pid_t parent = -1;
  std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return parent;
}

std::vector<pid_t> childrenOf(pid_t self) {
  std::vector<pid_t> children;
  auto names = listDir("/proc");
  if (!names)
    return children;
  for (const std::string& name : *names) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size())
      continue;
    auto stat = readFile("/proc/" + name + "/stat");
    if (stat && parentOf(*stat) == self)
      children.push_back(pid);
  }
  return children;
}

}  // namespace

bool reapEndedChildren() {
  for (;;) {
    const pid_t got = ::waitpid(-1, nullptr, WNOHANG);
    if (got == 0)
      return true;
    if (got < 0 && errno != EINTR)
      return false;
  }
}

void endLeftoverChildren() {
  if (!reapEndedChildren())
    return;
  const pid_t self = ::getpid();
  for (pid_t child : childrenOf(self))
    ::kill(child, SIGTERM);
  for (int waited = 0; waited < kGraceMilliseconds && reapEndedChildren();
       waited += kPollMilliseconds) {
    sleepMilliseconds(kPollMilliseconds);
  }
  // What is left is killed; the children of what is killed become ours and
  // are killed in the next round. Without /proc they cannot be found.
  while (reapEndedChildren()) {
    const std::vector<pid_t> children = childrenOf(self);
    if (children.empty())
      return;
    for (pid_t child : children)
      ::kill(child, SIGKILL);
    sleepMilliseconds(1);
  }
}

}  // namespace jux
