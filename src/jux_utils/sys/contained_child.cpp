#include "jux_utils/sys/contained_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/leftover_children.h"

namespace jux {

namespace {

// How long what the program left may take to end once asked, before it is
// killed.
constexpr long kGraceMilliseconds = 500;
constexpr long kPollMilliseconds = 10;
// The signal the kernel sends the keeper when this process dies.
constexpr int kParentDied = SIGUSR1;

struct KeeperArgs {
  const ChildLaunch* launch;
  int reportRead;   // the parent's end: closed in the keeper
  int reportWrite;  // the keeper's end
  pid_t parent;
  sigset_t parentMask;
};

// The keeper is a copy of this process made while other threads may hold
// locks, so it only makes system calls: no allocation, no stdio.

void wake(int) {}

void catchQuietly(int signal) {
  struct sigaction action {};
  action.sa_handler = wake;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void sleepMilliseconds(long ms) {
  timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// A copy of the calling process, as fork makes, without fork's handlers in
// this process's libraries: they take locks another thread may hold.
pid_t copyProcess() {
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

bool writeInt(int fd, int value);

// In the program's process until exec; a failure is told through failed,
// which exec closes.
[[noreturn]] void execProgram(const KeeperArgs& args, int failed) {
  const ChildLaunch& launch = *args.launch;
  for (int stream = 0; stream < 3; ++stream) {
    const int from = launch.streams[stream];
    if (from < 0)
      continue;
    const int done = from == stream ? ::fcntl(stream, F_SETFD, 0) : ::dup2(from, stream);
    if (done < 0) {
      writeInt(failed, errno);
      ::_exit(127);
    }
  }
  const bool moved = launch.workDirFd >= 0 ? ::fchdir(launch.workDirFd) == 0
                     : launch.workDir != nullptr && *launch.workDir != '\0'
                         ? ::chdir(launch.workDir) == 0
                         : true;
  if (!moved) {
    writeInt(failed, errno);
    ::_exit(127);
  }
  // Handlers go with exec; what this process ignores would stay ignored.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &standard, nullptr);
  ::sigprocmask(SIG_SETMASK, &args.parentMask, nullptr);
  ::execve(launch.program, launch.argv, launch.envp);
  writeInt(failed, errno);
  ::_exit(127);
}

bool writeInt(int fd, int value) {
  for (;;) {
    const ssize_t n = ::write(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value))
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

bool readInt(int fd, int& value) {
  for (;;) {
    const ssize_t n = ::read(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value))
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// The parent named in /proc/PID/stat, -1 when it cannot be read. It
// follows the state, after the command name's last ")"; the name is at most
// 16 bytes, so the start of the file holds both.
pid_t parentOf(const char* pidText) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (const char* c = pidText; *c != '\0' && at < 50; ++c)
    path[at++] = *c;
  for (const char* c = "/stat"; *c != '\0'; ++c)
    path[at++] = *c;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char stat[256];
  const ssize_t n = ::read(fd, stat, sizeof stat);
  ::close(fd);
  ssize_t close = -1;
  for (ssize_t i = 0; i < n; ++i)
    if (stat[i] == ')')
      close = i;
  if (close < 0 || close + 4 >= n)
    return -1;
  pid_t parent = 0;
  for (ssize_t i = close + 4; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i)
    parent = parent * 10 + (stat[i] - '0');
  return parent;
}

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Sends the signal to every child of the keeper; how many there were.
int signalChildren(pid_t self, int signal) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return 0;
  int found = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0)
      break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + offset);
      offset += entry->reclen;
      if (entry->name[0] < '1' || entry->name[0] > '9')
        continue;
      pid_t pid = 0;
      for (const char* c = entry->name; *c >= '0' && *c <= '9'; ++c)
        pid = pid * 10 + (*c - '0');
      if (parentOf(entry->name) == self) {
        ::kill(pid, signal);
        ++found;
      }
    }
  }
  ::close(proc);
  return found;
}

// Ends everything below the keeper: asked first, then killed. As the
// subreaper, the keeper gets the children of what it kills, which the next
// round kills.
void endDescendants() {
  if (!reapEndedChildren())
    return;  // nor anything below a child
  const pid_t self = ::getpid();
  ::kill(0, SIGTERM);  // the program's group; the keeper only wakes
  // Asked again each round: the children of what ends become the keeper's.
  for (long waited = 0; waited < kGraceMilliseconds && reapEndedChildren();
       waited += kPollMilliseconds) {
    signalChildren(self, SIGTERM);
    sleepMilliseconds(kPollMilliseconds);
  }
  while (reapEndedChildren()) {
    if (signalChildren(self, SIGKILL) == 0)
      return;  // no /proc to find them by
    sleepMilliseconds(1);
  }
}

bool parentAlive(const KeeperArgs& args) {
  return ::getppid() == args.parent;
}

[[noreturn]] void keeperMain(const KeeperArgs& args) {
  // A signal for the program's group, or the terminal's, only wakes the
  // keeper: it must outlive the program to end what the program left.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, kParentDied})
    catchQuietly(signal);
  ::prctl(PR_SET_PDEATHSIG, kParentDied);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_NAME, "jux-keeper", 0, 0, 0);  // not to be taken for jux in a process list
  ::close(args.reportRead);
  if (!parentAlive(args))  // died before the death signal was asked for
    ::_exit(127);
  ::setpgid(0, 0);

  // No handler of the keeper may run in the program's process before exec.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    writeInt(args.reportWrite, errno);
    ::_exit(127);
  }
  const pid_t program = copyProcess();
  if (program == 0) {
    ::close(failed[0]);
    execProgram(args, failed[1]);
  }
  ::close(failed[1]);
  int started = program < 0 ? errno : 0;
  if (program > 0 && !readInt(failed[0], started))
    started = 0;  // closed by exec
  ::close(failed[0]);
  // From here the keeper waits for a child to end or for this process's
  // death in one call: both signals stay blocked and pending until taken,
  // so none can come between a look and the wait.
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGCHLD);
  sigaddset(&awaited, kParentDied);
  sigset_t keeperMask = args.parentMask;
  sigaddset(&keeperMask, SIGCHLD);
  sigaddset(&keeperMask, kParentDied);
  ::sigprocmask(SIG_SETMASK, &keeperMask, nullptr);
  writeInt(args.reportWrite, started);

  int programStatus = 0;
  for (bool programEnded = program < 0; !programEnded;) {
    if (!parentAlive(args)) {
      endDescendants();
      ::_exit(127);
    }
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got == program) {
        programStatus = status;
        programEnded = true;
      } else if (got <= 0 && !(got < 0 && errno == EINTR)) {
        programEnded = programEnded || got < 0;  // no child at all is left
        break;
      }
    }
    if (!programEnded) {
      siginfo_t info;
      (void)::sigwaitinfo(&awaited, &info);
    }
  }
  endDescendants();
  if (started == 0)
    writeInt(args.reportWrite, programStatus);
  ::_exit(0);
}

}  // namespace

Result<ContainedChild> startContained(const ChildLaunch& launch) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(systemError("pipe", launch.program));
  Fd reportRead(fds[0]);
  Fd reportWrite(fds[1]);
  KeeperArgs args{.launch = &launch,
                  .reportRead = reportRead.get(),
                  .reportWrite = reportWrite.get(),
                  .parent = ::getpid(),
                  .parentMask = {}};
  ::sigprocmask(SIG_SETMASK, nullptr, &args.parentMask);

  const pid_t pid = copyProcess();
  if (pid == 0)
    keeperMain(args);
  if (pid < 0)
    return fail(systemError("fork/exec", launch.program));
  // Here as well as in the keeper, so that the group exists before the
  // terminal is handed to it.
  ::setpgid(pid, pid);
  reportWrite.reset();

  int started = 0;
  if (readInt(reportRead.get(), started) && started != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(systemError("fork/exec", launch.program, started));
  }
  return ContainedChild{.pid = pid, .report = std::move(reportRead)};
}

int containedStatus(ContainedChild& child, int keeperStatus) {
  int status = 0;
  if (child.report && readInt(child.report.get(), status))
    return status;
  return keeperStatus;
}

}  // namespace jux
