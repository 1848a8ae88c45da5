#include "jux_utils/package_utils/hooks/hooks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "jux_utils/config.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/sys/process.h"
#include "jux_utils/sys/tempfile.h"

namespace jux {

namespace {

// The archive member that holds the hook of an operation and phase, if any.
// There is no hook before a removal.
std::optional<std::string_view> hookName(Operation operation, bool postOperation) {
  switch (operation) {
    case Operation::Install:
      return postOperation ? "post_install.sh" : "pre_install.sh";
    case Operation::Update:
      return postOperation ? "post_update.sh" : "pre_update.sh";
    case Operation::Remove:
      if (postOperation)
        return "post_remove.sh";
      return std::nullopt;
  }
  // Reached only by a value outside the three enumerators, which is treated as having no hook.
  return std::nullopt;
}

// ("a" "b"): a bash array literal, the names inserted as they are.
std::string arrayValue(const std::vector<std::string>& items) {
  // A space goes before each item but the first, and an empty list gives "()", so the variable is
  // set even without dependencies.
  std::string value = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      value += ' ';
    value += '"';
    value += items[i];
    value += '"';
  }
  value += ')';
  return value;
}

// The child starts in rootDir, so a relative path would no longer name the
// script there.
Result<std::string> absoluteScriptPath(const std::string& scriptPath) {
  if (scriptPath.starts_with('/'))
    return scriptPath;
  auto cwd = currentDirectory();
  if (!cwd)
    return fail(cwd.error());
  return joinPath(*cwd, scriptPath);
}

// The hook's text in a sealed memory file that bash inherits and reads as
// /dev/fd/N: no copy of the hook lies in TMPDIR, so none is left there when
// jux is killed. Not inherited by the next child, which gets its own.
// Nothing where memory files or /dev/fd are missing (a root without /proc
// mounted): the hook then runs from a temporary file.
std::optional<Fd> scriptInMemory(const std::string& name, const std::string& content) {
  Fd script(::memfd_create(name.c_str(), MFD_ALLOW_SEALING));
  if (!script)
    return std::nullopt;
  const std::string path = "/dev/fd/" + std::to_string(script.get());
  struct stat reached {};
  if (::fchmod(script.get(), 0600) != 0 || !writeAll(script.get(), content, path) ||
      ::stat(path.c_str(), &reached) != 0) {
    return std::nullopt;
  }
  (void)::fcntl(script.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return script;
}

}  // namespace

Status runPackageScriptText(const std::string& name, const std::string& content,
                            const std::string& rootDir, const PackageInfo& pkgInfo,
                            const StopRequest* stop) {
  if (auto memory = scriptInMemory(name, content)) {
    return runPackageScript("/dev/fd/" + std::to_string(memory->get()), rootDir, pkgInfo, stop);
  }
  auto file = createTempFile(tempDirectory(), name);
  if (!file)
    return fail(file.error());
  Status ran;
  if (auto written = writeAll(file->fd.get(), content, file->path); !written) {
    ran = written;
  } else if (file->fd.close() != 0) {  // before bash starts: no write may be pending
    ran = fail(systemError("close", file->path));
  } else {
    ran = runPackageScript(file->path, rootDir, pkgInfo, stop);
  }
  // The hook and everything it started have ended by now.
  (void)::unlink(file->path.c_str());
  return ran;
}

std::vector<std::string> buildPackageEnvironment(const std::vector<std::string>& base,
                                                 const std::string& rootDir,
                                                 const PackageInfo& pkgInfo,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // The 9 covers the eight JUX_ entries pushed before extra and the JUX_PKG_TYPE entry after it;
  // adjust it when adding an entry.
  env.reserve(base.size() + extra.size() + 9);
  env.insert(env.end(), base.begin(), base.end());
  env.push_back("JUX_ROOT=" + rootDir);
  env.push_back("JUX_PKG_NAME=" + pkgInfo.Name);
  env.push_back("JUX_PKG_DESC=" + pkgInfo.Description);
  env.push_back("JUX_PKG_VERSION=" + pkgInfo.Version);
  env.push_back("JUX_PKG_URL=" + pkgInfo.Url);
  env.push_back("JUX_PKG_ARCH=" + pkgInfo.Arch);
  env.push_back("JUX_PKG_DEPENDS=" + arrayValue(pkgInfo.Depends));
  env.push_back("JUX_PKG_MAKE_DEPENDS=" + arrayValue(pkgInfo.MakeDepends));
  // Entries are appended without looking for duplicates, so a name already present in base stays
  // in the list beside the later one.
  env.insert(env.end(), extra.begin(), extra.end());
  // Last, so that nothing before it can override the package's own type.
  env.push_back("JUX_PKG_TYPE=" + pkgInfo.Type);
  return env;
}

Status runPackageScript(const std::string& scriptPath, const std::string& rootDir,
                        const PackageInfo& pkgInfo, const StopRequest* stop) {
  auto script = absoluteScriptPath(scriptPath);
  if (!script)
    return fail(script.error());
  // The script is an argument to bash, so the file needs no execute permission.
  ProcessSpec spec{
      .program = "/bin/bash",
      .args = {*script},
      .workDir = rootDir,
      .environment = buildPackageEnvironment(currentEnvironment(), rootDir, pkgInfo, {}),
      .nullStreams = JUXConfig.SilentCompilation,
      .ownGroup = true,
      .stop = stop,
  };
  return runProcess(spec);
}

Status ExecutePackageScripts(const std::string& filename, const std::string& rootDir,
                             Operation operation, bool postOperation) {
  // This cache lasts for one call; callers running several steps on the same archive pass their
  // own to the other overload.
  ScriptTableCache scripts;
  return ExecutePackageScripts(filename, rootDir, operation, postOperation, scripts);
}

Status ExecutePackageScripts(const std::string& filename, const std::string& rootDir,
                             Operation operation, bool postOperation, ScriptTableCache& cache,
                             const StopRequest* stop) {
  auto pkgInfo = ReadPackage(filename);
  if (!pkgInfo)
    return fail(pkgInfo.error());
  auto scripts = ReadPackageScripts(filename, cache);
  if (!scripts)
    return fail(scripts.error());

  auto name = hookName(operation, postOperation);
  if (!name)
    return {};
  auto script = scripts->find(std::string(*name));
  if (script == scripts->end())
    return {};
  // A hook that fails is named with its package; an interruption stays as
  // it is, for the caller to tell.
  auto ran = runPackageScriptText(script->first, script->second, rootDir, *pkgInfo, stop);
  if (!ran && !isInterruption(ran.error())) {
    return fail(Error(
        script->first + " of package (" + pkgInfo->Name + ") failed: " + ran.error().message(),
        ran.error().code()));
  }
  return ran;
}

}  // namespace jux
