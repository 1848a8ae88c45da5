#include "jux_utils/sys/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"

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

Status waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail(systemError("wait", std::to_string(pid)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("exit status " + std::to_string(status));
}

// Starts the child; stdoutFd, when not -1, becomes its standard output.
Result<pid_t> spawnChild(const ProcessSpec& spec, bool nullInput, bool nullOutput, int stdoutFd) {
  FileActions actions;
  if (spec.workDirFd >= 0) {
    posix_spawn_file_actions_addfchdir_np(actions.get(), spec.workDirFd);
  } else if (!spec.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), spec.workDir.c_str());
  }
  if (nullInput)
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, 1);
  } else if (nullOutput) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (nullOutput)
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argvItems;
  argvItems.reserve(spec.args.size() + 1);
  argvItems.push_back(spec.program);
  argvItems.insert(argvItems.end(), spec.args.begin(), spec.args.end());
  Argv argv(argvItems);

  std::vector<std::string> envItems =
      normalizeEnvironment(spec.environment ? *spec.environment : currentEnvironment());
  Argv envp(envItems);

  std::fflush(nullptr);
  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, spec.program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (rc != 0)
    return fail(systemError("fork/exec", spec.program, rc));
  return pid;
}

}  // namespace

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
  auto pid = spawnChild(spec, spec.nullStreams, spec.nullStreams, -1);
  if (!pid)
    return fail(pid.error());
  return waitForChild(*pid);
}

Result<std::string> captureOutput(const ProcessSpec& spec) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(systemError("pipe", spec.program));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  auto pid = spawnChild(spec, true, true, writeEnd.get());
  if (!pid)
    return fail(pid.error());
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
  if (auto waited = waitForChild(*pid); !waited)
    return fail(waited.error());
  return output;
}

}  // namespace jux
