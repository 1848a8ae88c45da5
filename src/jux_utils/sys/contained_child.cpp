#include "jux_utils/sys/contained_child.h"

#include "jux_utils/sys/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace jux {

namespace {

// The first process waits and reaps; it needs little stack.
constexpr size_t kStackBytes = 64 * 1024;

struct FirstProcessArgs {
  const ChildLaunch* launch;
  int reportRead;   // the parent's end: closed in the first process
  int reportWrite;  // the first process's end
  sigset_t parentMask;
  // Written by the program's process between vfork and exec, which shares
  // the first process's memory.
  volatile int execErrno;
};

// The first process is a copy of this one made while other threads may hold
// locks, so from here on only system calls are made: no allocation, no
// stdio.
[[noreturn]] void execProgram(FirstProcessArgs& args) {
  const ChildLaunch& launch = *args.launch;
  for (int stream = 0; stream < 3; ++stream) {
    const int from = launch.streams[stream];
    if (from < 0)
      continue;
    const int done = from == stream ? ::fcntl(stream, F_SETFD, 0) : ::dup2(from, stream);
    if (done < 0) {
      args.execErrno = errno;
      ::_exit(127);
    }
  }
  const bool moved = launch.workDirFd >= 0 ? ::fchdir(launch.workDirFd) == 0
                     : launch.workDir != nullptr && *launch.workDir != '\0'
                         ? ::chdir(launch.workDir) == 0
                         : true;
  if (!moved) {
    args.execErrno = errno;
    ::_exit(127);
  }
  // This process ignores SIGPIPE; the program starts with the default.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &standard, nullptr);
  ::sigprocmask(SIG_SETMASK, &args.parentMask, nullptr);
  ::execve(launch.program, launch.argv, launch.envp);
  args.execErrno = errno;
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

// Process 1 of the namespace: starts the program, reaps everything until
// the program has ended, says how it ended and exits, which ends the rest.
int firstProcessMain(void* raw) {
  auto& args = *static_cast<FirstProcessArgs*>(raw);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "jux-reaper", 0, 0, 0);  // not to be taken for jux in a process list
  ::close(args.reportRead);
  // The parent may have died before the death signal was asked for: the
  // report then has no reader left.
  pollfd parent{args.reportWrite, 0, 0};
  if (::poll(&parent, 1, 0) > 0 && (parent.revents & (POLLERR | POLLHUP)) != 0)
    ::_exit(127);
  ::setpgid(0, 0);

  // No handler of this process may run in the program's process before it
  // has its own.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const pid_t program = ::vfork();
  if (program == 0)
    execProgram(args);
  const int started = program < 0 ? errno : args.execErrno;
  ::sigprocmask(SIG_SETMASK, &args.parentMask, nullptr);
  writeInt(args.reportWrite, started);

  int programStatus = 0;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got == program) {
      programStatus = status;
      break;
    }
    if (got < 0 && errno != EINTR)
      break;
  }
  if (started == 0)
    writeInt(args.reportWrite, programStatus);
  ::_exit(0);
}

// Errors with which clone says that this process may not make a PID
// namespace here, rather than that it is short of something.
bool namespacesRefused(int error) {
  return error == EPERM || error == EINVAL || error == ENOSPC || error == EUSERS || error == ENOSYS;
}

}  // namespace

Result<std::optional<ContainedChild>> startContained(const ChildLaunch& launch) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(systemError("pipe", launch.program));
  Fd reportRead(fds[0]);
  Fd reportWrite(fds[1]);
  FirstProcessArgs args{.launch = &launch,
                        .reportRead = reportRead.get(),
                        .reportWrite = reportWrite.get(),
                        .parentMask = {},
                        .execErrno = 0};
  ::sigprocmask(SIG_SETMASK, nullptr, &args.parentMask);

  auto stack = std::make_unique<char[]>(kStackBytes);
  const auto top = reinterpret_cast<uintptr_t>(stack.get() + kStackBytes) & ~uintptr_t{15};
  const pid_t pid =
      ::clone(firstProcessMain, reinterpret_cast<void*>(top), CLONE_NEWPID | SIGCHLD, &args);
  if (pid < 0) {
    if (namespacesRefused(errno))
      return std::nullopt;
    return fail(systemError("fork/exec", launch.program));
  }
  // Here as well as in the child, so that the group exists before the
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

int containedStatus(ContainedChild& child, int firstProcessStatus) {
  int status = 0;
  if (child.report && readInt(child.report.get(), status))
    return status;
  return firstProcessStatus;
}

}  // namespace jux
