#include "jux_utils/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "jux_utils/sys/contained_child.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/leftover_children.h"
#include "jux_utils/try.h"

extern char** environ;

namespace jux {

namespace {

std::string_view entryName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// posix_spawn wants mutable, NUL-terminated pointer arrays.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& items) {
    for (const std::string& item : items)
      pointers_.push_back(const_cast<char*>(item.c_str()));
    pointers_.push_back(nullptr);
  }
  char** data() { return pointers_.data(); }
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::string signalName(int signal) {
  const char* description = ::strsignal(signal);
  std::string name = description ? description : std::to_string(signal);
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

Status statusOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("exit status " + std::to_string(status));
}

void sleepMilliseconds(long ms) {
  timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// How long a child asked to end may take before it is killed.
constexpr int kGraceMilliseconds = 2000;
constexpr int kPollMilliseconds = 20;

// Asks the child (its group) to end, then kills it when it takes too long;
// returns its wait status.
int endChild(pid_t pid, pid_t target) {
  ::kill(target, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < kGraceMilliseconds; waited += kPollMilliseconds) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR))
      return status;
    sleepMilliseconds(kPollMilliseconds);
  }
  ::kill(target, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits until the child ends or a stop is requested. The wait looks at the
// stop request every few milliseconds as well as when a signal interrupts
// it: a signal may be taken by another thread than this one.
bool waitOrStop(pid_t pid, const StopRequest* stop, int& status) {
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (stop != nullptr && stop->raised())
      return false;
    if (child) {
      pollfd ready{child.get(), POLLIN, 0};
      if (::poll(&ready, 1, stop != nullptr ? kPollMilliseconds : -1) == 0)
        continue;
    }
    const pid_t got = ::waitpid(pid, &status, child ? WNOHANG : 0);
    if (got == pid)
      return true;
    if (got < 0 && errno != EINTR)
      return true;  // no such child any more: nothing left to wait for
  }
}

// A started child: an ordinary one, or a keeper with the program below it.
struct StartedChild {
  pid_t pid = -1;
  std::optional<ContainedChild> contained;
};

Status waitForChild(StartedChild& child, const ProcessSpec& spec, bool heldTerminal) {
  const pid_t pid = child.pid;
  int status = 0;
  if (!waitOrStop(pid, spec.stop, status)) {
    endChild(pid, spec.ownGroup ? -pid : pid);
    return fail(interruptedError(spec.stop->signal()));
  }
  if (child.contained)
    status = containedStatus(*child.contained, status);
  if (heldTerminal && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
    return fail(interruptedError(SIGINT));
  return statusOf(status);
}

// Ends what the child left running in its group: asked first, then killed.
// Where this process is the subreaper (the front end makes it one), the
// group's orphans are its children and are reaped here, so none outlives
// the call.
void endGroup(pid_t group) {
  if (::kill(-group, 0) != 0)
    return;
  ::kill(-group, SIGTERM);
  for (int waited = 0; waited < kGraceMilliseconds / 4 && ::kill(-group, 0) == 0;
       waited += kPollMilliseconds) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    sleepMilliseconds(kPollMilliseconds);
  }
  ::kill(-group, SIGKILL);
  while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// Gives the terminal to the child's group while it runs, when this process
// has it: a hook that asks a question must be able to read the answer.
class TerminalHandover {
 public:
  explicit TerminalHandover(pid_t group) {
    if (group <= 0 || ::isatty(0) == 0 || ::tcgetpgrp(0) != ::getpgrp())
      return;
    if (::tcsetpgrp(0, group) == 0) {
      handed_ = true;
      ::kill(-group, SIGCONT);  // in case it stopped reading before it had the terminal
    }
  }
  TerminalHandover(const TerminalHandover&) = delete;
  TerminalHandover& operator=(const TerminalHandover&) = delete;
  // Taking the terminal back from the background raises SIGTTOU, which is
  // held off meanwhile.
  ~TerminalHandover() {
    if (!handed_)
      return;
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &previous);
    ::tcsetpgrp(0, ::getpgrp());
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  bool handed() const { return handed_; }

 private:
  bool handed_ = false;
};

// A shared output stream whose reader has gone (a pipe into "head -1"):
// the child writes to the null device instead of dying of SIGPIPE halfway.
int sharedOrNull(int stream, int to) {
  if (to != ChildStreams::kShared || stream == 0)
    return to;
  pollfd peer{stream, POLLOUT, 0};
  if (::poll(&peer, 1, 0) > 0 && (peer.revents & POLLERR) != 0)
    return ChildStreams::kNullDevice;
  return to;
}

void redirect(FileActions& actions, int stream, int to) {
  if (to == ChildStreams::kNullDevice) {
    posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null",
                                     stream == 0 ? O_RDONLY : O_WRONLY, 0);
  } else if (to >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), to, stream);
  }
}

Result<pid_t> spawnOrdinary(const ProcessSpec& spec, const int (&streams)[3], char* const* argv,
                            char* const* envp) {
  FileActions actions;
  if (spec.workDirFd >= 0) {
    posix_spawn_file_actions_addfchdir_np(actions.get(), spec.workDirFd);
  } else if (!spec.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), spec.workDir.c_str());
  }
  for (int stream = 0; stream < 3; ++stream)
    redirect(actions, stream, streams[stream]);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t standard;
  sigemptyset(&standard);
  sigaddset(&standard, SIGPIPE);  // ignored here, the default in the child
  posix_spawnattr_setsigdefault(&attributes, &standard);
  if (spec.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), actions.get(), &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0)
    return fail(systemError("fork/exec", spec.program, rc));
  return pid;
}

// The contained start takes descriptors only: the null device is opened
// here for it.
Result<ContainedChild> spawnContained(const ProcessSpec& spec, const int (&streams)[3],
                                      char* const* argv, char* const* envp) {
  Fd nullDevice[3];
  ChildLaunch launch{.program = spec.program.c_str(),
                     .argv = argv,
                     .envp = envp,
                     .workDirFd = spec.workDirFd,
                     .workDir = spec.workDir.c_str()};
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream] == ChildStreams::kNullDevice) {
      nullDevice[stream] = Fd(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!nullDevice[stream])
        return fail(systemError("open", "/dev/null"));
      launch.streams[stream] = nullDevice[stream].get();
    } else {
      launch.streams[stream] = streams[stream] >= 0 ? streams[stream] : -1;
    }
  }
  return startContained(launch);
}

// Starts the child with its streams where the caller wants them; below a
// keeper when asked.
Result<StartedChild> spawnChild(const ProcessSpec& spec, const ChildStreams& given, bool contain) {
  const int streams[3] = {given.in, sharedOrNull(1, given.out), sharedOrNull(2, given.err)};

  std::vector<std::string> argvItems;
  argvItems.reserve(spec.args.size() + 1);
  argvItems.push_back(spec.program);
  argvItems.insert(argvItems.end(), spec.args.begin(), spec.args.end());
  const Argv argv(argvItems);

  std::vector<std::string> envItems =
      normalizeEnvironment(spec.environment ? *spec.environment : currentEnvironment());
  const Argv envp(envItems);

  std::fflush(nullptr);
  if (contain) {
    auto contained = spawnContained(spec, streams, argv.data(), envp.data());
    if (!contained)
      return fail(contained.error());
    const pid_t pid = contained->pid;
    return StartedChild{.pid = pid, .contained = std::move(*contained)};
  }
  auto pid = spawnOrdinary(spec, streams, argv.data(), envp.data());
  if (!pid)
    return fail(pid.error());
  return StartedChild{.pid = *pid, .contained = std::nullopt};
}

}  // namespace

Result<pid_t> startProcess(const ProcessSpec& spec, const ChildStreams& streams) {
  auto child = spawnChild(spec, streams, false);
  if (!child)
    return fail(child.error());
  return child->pid;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> normalizeEnvironment(const std::vector<std::string>& entries) {
  std::unordered_map<std::string_view, size_t> lastIndex;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].empty())
      lastIndex[entryName(entries[i])] = i;
  }
  std::vector<std::string> result;
  result.reserve(lastIndex.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty())
      continue;
    if (lastIndex[entryName(entries[i])] == i)
      result.push_back(entries[i]);
  }
  return result;
}

Status runProcess(const ProcessSpec& spec) {
  // Once a stop is requested, no new child starts.
  if (spec.stop != nullptr && spec.stop->raised())
    return fail(interruptedError(spec.stop->signal()));
  const int shared = spec.nullStreams ? ChildStreams::kNullDevice : ChildStreams::kShared;
  auto child = spawnChild(spec, {shared, shared, shared}, spec.ownGroup);
  if (!child)
    return fail(child.error());
  Status status;
  {
    TerminalHandover terminal(spec.ownGroup && !spec.nullStreams ? child->pid : 0);
    status = waitForChild(*child, spec, terminal.handed());
  }
  // The keeper has ended what the child left. A keeper killed when the
  // child would not stop leaves it to the group and, as this process is
  // the subreaper, to this process's children.
  if (spec.ownGroup) {
    endGroup(child->pid);
    endLeftoverChildren();
  }
  return status;
}

Result<std::string> captureOutput(const ProcessSpec& spec) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(systemError("pipe", spec.program));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  auto child = spawnChild(
      spec, {ChildStreams::kNullDevice, writeEnd.get(), ChildStreams::kNullDevice}, false);
  if (!child)
    return fail(child.error());
  writeEnd.reset();

  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    output.append(buffer, static_cast<size_t>(n));
  }
  TRY(waitForChild(*child, spec, false));
  return output;
}

}  // namespace jux
