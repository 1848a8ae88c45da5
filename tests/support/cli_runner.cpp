#include "support/cli_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/process.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux::test {

const char* juxBinary() {
  return JUX_BINARY_PATH;
}

CliResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const CliOptions& options) {
  TempDir io;
  const std::string inPath = io / "stdin";
  const std::string outPath = io / "stdout";
  const std::string errPath = io / "stderr";
  writeText(inPath, options.input);

  // An ordinary user is one already: only the superuser changes its ids.
  const bool dropToNobody = options.asNobody && isRoot();
  std::vector<std::string> argv;
  if (dropToNobody) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  // Hooks leave their script files in TMPDIR: give each run its own, removed
  // with the run, unless the test chose one.
  const std::string tmp = io / "tmp";
  ::mkdir(tmp.c_str(), 01777);
  ::chmod(tmp.c_str(), 01777);
  std::vector<std::string> env = currentEnvironment();
  env.push_back("TMPDIR=" + tmp);
  env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
  env = normalizeEnvironment(env);

  std::vector<char*> argvPtrs;
  for (auto& a : argv)
    argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  std::vector<char*> envPtrs;
  for (auto& e : env)
    envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  // setpriv needs to read its files and the test tree as an ordinary user.
  if (dropToNobody)
    ::chmod(io.path().c_str(), 0777);

  pid_t pid = 0;
  CliResult result;
  int rc = ::posix_spawn(&pid, argvPtrs[0], &actions, nullptr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

CliResult runJux(const std::vector<std::string>& args, const CliOptions& options) {
  return runProgram(juxBinary(), args, options);
}

std::string maskTimestamp(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(err, stamp, "<time> ", std::regex_constants::format_first_only);
}

}  // namespace jux::test
