#include "support/held_jux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/process.h"
#include "support/cli_runner.h"

namespace jux::test {
namespace {

// The environment with the entries added, a later entry of a name replacing
// an earlier one.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& added) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!byName.contains(name))
      order.push_back(name);
    byName[name] = entry;
  };
  for (const std::string& entry : currentEnvironment())
    put(entry);
  for (const std::string& entry : added)
    put(entry);
  std::vector<std::string> env;
  for (const std::string& name : order)
    env.push_back(byName[name]);
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words)
    pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Each stop of the traced jux, and its end, make SIGCHLD, which wakes the
// loop through this pipe while it waits for output.
int wakeWrite = -1;

void onChild(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(wakeWrite, &byte, 1);
  errno = saved;
}

class ChildWakeups {
 public:
  ChildWakeups() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
      fds_[0] = fds_[1] = -1;
    wakeWrite = fds_[1];
    struct sigaction action = {};
    action.sa_handler = onChild;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, &previous_);
  }
  ~ChildWakeups() {
    ::sigaction(SIGCHLD, &previous_, nullptr);
    wakeWrite = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  ChildWakeups(const ChildWakeups&) = delete;
  ChildWakeups& operator=(const ChildWakeups&) = delete;

  int readEnd() const { return fds_[0]; }
  void clear() const {
    char buffer[256];
    while (::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fds_[2];
  struct sigaction previous_ = {};
};

// Starts the program traced: it stops at its exec, before its first
// instruction. Only async-signal-safe calls come between fork and exec.
pid_t startTraced(std::vector<std::string> argv, std::vector<std::string> env, int out, int err) {
  std::vector<char*> args = pointersTo(argv);
  std::vector<char*> envp = pointersTo(env);
  const Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  ::dup2(null.get(), 0);
  ::dup2(out, 1);
  ::dup2(err >= 0 ? err : null.get(), 2);
  ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

}  // namespace

HeldRun runJuxHeld(const std::vector<std::string>& args, const LineMoment& moment, int sig,
                   const std::vector<std::string>& extraEnv, int errFd, int timeoutSeconds) {
  HeldRun run;
  std::vector<std::string> argv = {"/usr/bin/stdbuf", "-oL", juxBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // stdbuf preloads a library; under AddressSanitizer that library would
  // come before the sanitizer's runtime, which it refuses by default.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> added = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                    ":verify_asan_link_order=0:detect_leaks=0"};
  added.insert(added.end(), extraEnv.begin(), extraEnv.end());

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return run;
  const Fd out(pipeFds[0]);
  const ChildWakeups wakeups;
  pid_t pid = -1;
  {
    const Fd writeEnd(pipeFds[1]);
    pid = startTraced(argv, mergedEnvironment(added), writeEnd.get(), errFd);
  }
  if (pid < 0)
    return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    run.exited = WIFEXITED(status);
    return run;
  }
  // Only the main thread, which prints every line, is held: jux's helper
  // threads work behind its lines anyway, and its children are not traced.
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);

  std::string partial;
  auto take = [&](const char* data, size_t n) {
    run.out.append(data, n);
    partial.append(data, n);
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (run.reached)
        continue;
      ++run.lines;
      if (moment(run.lines, std::string_view(partial).substr(start, nl - start))) {
        ::kill(pid, sig);
        run.reached = true;
      }
    }
    partial.erase(0, start);
  };
  char buffer[8192];
  bool eof = false;
  auto readAvailable = [&] {
    ssize_t n;
    while ((n = ::read(out.get(), buffer, sizeof buffer)) > 0)
      take(buffer, static_cast<size_t>(n));
    eof = eof || n == 0;
  };

  ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (bool ended = false; !ended;) {
    while (::waitpid(pid, &status, __WALL | WNOHANG) == pid) {
      if (!WIFSTOPPED(status)) {
        ended = true;
        break;
      }
      // Whatever it wrote is read, and acted on, before it goes on.
      readAvailable();
      // A signal for jux is passed on; a stop of the tracer's is not. Once
      // the signal is sent, jux runs on untraced.
      const int stop = WSTOPSIG(status);
      const bool traced = stop == (SIGTRAP | 0x80) || (status >> 16) != 0;
      ::ptrace(run.reached ? PTRACE_DETACH : PTRACE_SYSCALL, pid, nullptr, traced ? 0 : stop);
    }
    if (ended)
      break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 && !run.timedOut) {
      ::kill(pid, SIGKILL);
      run.timedOut = true;
    }
    // At the end of the output only the wakeups are waited for.
    struct pollfd polled[] = {{eof ? -1 : out.get(), POLLIN, 0}, {wakeups.readEnd(), POLLIN, 0}};
    ::poll(polled, 2, static_cast<int>(std::max<long>(left, 100)));
    wakeups.clear();
    readAvailable();
  }
  readAvailable();
  run.exited = WIFEXITED(status);
  run.code = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

}  // namespace jux::test
