/*
 * Each run builds an argument vector and an environment, hands them to startProcess with three
 * chosen streams, and turns what comes back into a value the test can check. The blocking path
 * goes through files in a temporary directory, waits for the child, and then reads those files.
 * The watched path returns a running pid and a pipe instead, so waiting for the child falls to the
 * caller. In both, the test's own environment entries are appended last.
 */
#include "support/cli_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "jux_utils/sys/fd.h"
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
  // Output goes to files, not pipes: nothing is read until waitpid returns, so a child that filled
  // a pipe would block while this process waits for it.
  const std::string outPath = io / "stdout";
  const std::string errPath = io / "stderr";
  writeText(inPath, options.input);

  // An ordinary user is one already: only the superuser changes its ids.
  const bool dropToNobody = options.asNobody && isRoot();
  std::vector<std::string> argv;
  if (dropToNobody) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // Each word runs the ones after it: setpriv, then the wrapper, then the program. A wrapper
  // therefore already runs under the lowered ids. The program is pushed unconditionally, so
  // argv[0] exists below.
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

  // setpriv needs to read its files and the test tree as an ordinary user.
  if (dropToNobody)
    ::chmod(io.path().c_str(), 0777);

  ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.workDir = options.workDir;
  spec.environment = std::move(env);
  // Opened by this process before any change of ids, so the child needs no permission of its own
  // on these files.
  const Fd in(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
  const Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  CliResult result;
  auto pid = startProcess(spec, {in.get(), out.get(), err.get()});
  if (!pid) {
    // The status stays -1 here, a value that neither an exit nor a signal produces.
    result.err = "cannot start " + argv[0] + ": " + pid.error().message();
    return result;
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // An exit with 3 gives 3; a death by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

std::optional<WatchedJux> startWatchedJux(const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv, int errFd) {
  ProcessSpec spec;
  spec.program = "/usr/bin/stdbuf";
  spec.args = {"-oL", juxBinary()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // stdbuf preloads a library; under AddressSanitizer that library would
  // come before the sanitizer's runtime, which it refuses by default.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env = currentEnvironment();
  // Options already set are kept in front: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  env.push_back(std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") +
                ":verify_asan_link_order=0");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  spec.environment = std::move(env);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return std::nullopt;
  Fd readEnd(pipeFds[0]);
  // Closed when this function returns, which leaves the write end to the child. If it stayed open
  // here, the reader would never see end of file.
  const Fd writeEnd(pipeFds[1]);
  auto pid = startProcess(spec, {ChildStreams::kNullDevice, writeEnd.get(),
                                 errFd >= 0 ? errFd : ChildStreams::kNullDevice});
  if (!pid)
    return std::nullopt;
  // Until this release readEnd owns the descriptor, so a failed start closes it.
  return WatchedJux{*pid, readEnd.release()};
}

CliResult runJux(const std::vector<std::string>& args, const CliOptions& options) {
  return runProgram(juxBinary(), args, options);
}

std::string maskTimestamp(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // At most one stamp is replaced, and text without one comes back unchanged.
  return std::regex_replace(err, stamp, "<time> ", std::regex_constants::format_first_only);
}

}  // namespace jux::test
