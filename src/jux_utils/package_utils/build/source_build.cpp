/*
 * Turns a source package into files installed in a root: it runs the pre hook, stages the archive
 * in a locked temporary directory, runs the build there and copies the output in through the
 * transaction. The second compilePackage does the work, and the first wraps it with a root,
 * database and transaction of its own. Staging uses up the payload reader, so it happens once per
 * build. The SourceBuildDir lives until compilePackage returns, which keeps the directory locked
 * during both build and installation.
 */
#include "jux_utils/package_utils/build/source_build.h"

#include <cerrno>

#include "jux_utils/config.h"
#include "jux_utils/package_utils/build/binary_package.h"
#include "jux_utils/package_utils/build/build_output.h"
#include "jux_utils/package_utils/build/build_script.h"
#include "jux_utils/package_utils/build/source_build_dir.h"
#include "jux_utils/package_utils/build/source_staging.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/file_conflicts.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/hooks/hooks.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/sys/process.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// A name the database already holds makes this an update, any other name an install. It must
// therefore be asked before the new package is recorded.
Status runPreHook(const PackageInfo& pkgInfo, const std::string& filename, Database& database,
                  ScriptTableCache& scripts) {
  const Operation operation =
      database.isInstalled(pkgInfo.Name) ? Operation::Update : Operation::Install;
  return ExecutePackageScripts(filename, database.root().text(), operation, false, scripts,
                               database.root().stopRequest());
}

// Decides between the normal build through run.sh and running an old-style
// source.sh as a plain script; false in the result means normal mode.
Result<bool> chooseCompatMode(const BuildDirs& dirs) {
  auto script = readFile(joinPath(dirs.work, "source.sh"));
  if (!script)
    return fail(script.error());
  if (hasPackageFunction(*script))
    return false;
  // Declining is an error rather than false, because false already means that the normal build can
  // go ahead.
  if (!askCompatibilityMode()) {
    return fail("could not find required 'package' function in source.sh");
  }
  return true;
}

// Expects the sources to be staged already and workFd to be the open descriptor of dirs.work.
Status runBuild(const PackageInfo& pkgInfo, const Root& root, const BuildDirs& dirs, int workFd) {
  const std::string& rootDir = root.text();
  auto compatMode = chooseCompatMode(dirs);
  if (!compatMode)
    return fail(compatMode.error());
  // Written in both modes, although buildCommand names it only in normal mode.
  TRY(writeFile(joinPath(dirs.work, "run.sh"), runScriptText(), 0644));
  ProcessSpec build = buildCommand(dirs, *compatMode);
  // The descriptor stands for the directory that was created and locked, whatever its path may
  // name by now.
  build.workDirFd = workFd;
  // Both must exist before bash starts: run.sh changes into $JUX_SOURCE, and under "bash -e" a
  // failing cd would end the build.
  if (!*compatMode) {
    TRY(makeDir(dirs.source, 0755));
    TRY(makeDir(dirs.output, 0755));
  }
  build.environment = buildEnvironment(currentEnvironment(), dirs, *compatMode, rootDir, pkgInfo,
                                       JUXConfig.CompilationEnv);
  build.nullStreams = JUXConfig.SilentCompilation;
  build.ownGroup = true;
  build.stop = root.stopRequest();
  auto built = runProcess(build);
  // An interruption is passed on unchanged so that callers can still recognise it. Other errors
  // get the longer message but keep their code.
  if (!built && !isInterruption(built.error()))
    return fail(
        Error(failedBuildError(pkgInfo, dirs, *compatMode, built.error()), built.error().code()));
  return built;
}

// Stages the sources and runs the build; on success the output lies in
// dirs.output.
Status stageAndBuild(const PackageInfo& pkgInfo, const std::string& filename, Database& database,
                     PackageReader& reader, const BuildDirs& dirs, int workFd,
                     ScriptTableCache& scripts) {
  TRY(stageSourceMembers(reader, dirs.work, database.root().progress()));
  // Staging does not complain about an archive without source.sh, so that is caught here. Any
  // other lstat error is passed over at this point; chooseCompatMode still has to read the file
  // and reports a failure to do so.
  if (auto script = lstatPath(joinPath(dirs.work, "source.sh"));
      !script && script.error().isNotFound()) {
    return fail("source.sh file could not be found in the temporary build directory");
  }
  report(database.root(), "Running source.sh file...");
  TRY(runPreHook(pkgInfo, filename, database, scripts));
  return runBuild(pkgInfo, database.root(), dirs, workFd);
}

// The order matters: the output is installed, then packed, and only then is the build directory
// removed. An error in the first two steps returns early and so leaves the directory in place.
Result<std::vector<std::string>> installAndFinish(const PackageInfo& pkgInfo,
                                                  const std::string& filename, Database& database,
                                                  Transaction& transaction, SourceBuildDir& temp,
                                                  const BuildDirs& dirs, bool binaryPkgFromSrc,
                                                  bool keepTempDir, bool checkConflicts) {
  const Root& root = transaction.root();
  // Built only on request, and declared here so that it outlives the call that gets a pointer to
  // it. A null pointer means no conflict check.
  std::optional<FileConflictCheck> conflicts;
  if (checkConflicts)
    conflicts.emplace(database, pkgInfo.Name);
  auto files =
      installBuildOutput(dirs.output, transaction, pkgInfo.Keep, conflicts ? &*conflicts : nullptr);
  if (!files)
    return fail(files.error());
  // Packs from dirs.output, so it has to come before temp.remove().
  if (binaryPkgFromSrc) {
    TRY(createBinaryPackage(pkgInfo, filename, root, dirs.output));
  }
  if (!keepTempDir) {
    TRY(temp.remove());
  }
  // A successful result therefore holds at least one path.
  if (files->empty()) {
    return fail("no output files for source package. Cancelling package installation");
  }
  return files;
}

}  // namespace

Result<std::vector<std::string>> compilePackage(const PackageInfo& pkgInfo,
                                                const std::string& filename,
                                                const std::string& rootDir, bool binaryPkgFromSrc,
                                                bool keepTempDir) {
  // The root is declared first because the database and the transaction are made from it; being
  // destroyed in reverse order, they are gone before it.
  const Root root = Root::open(rootDir);
  Database database(root);
  ScriptTableCache scripts;
  Transaction transaction(root);
  auto files = compilePackage(pkgInfo, filename, database, transaction, binaryPkgFromSrc,
                              keepTempDir, scripts, false);
  if (!files)
    return files;
  // Reached only when the build and the installation succeeded; the return above leaves the
  // transaction uncommitted.
  TRY(transaction.commitUnrecorded());
  return files;
}

Result<std::vector<std::string>> compilePackage(const PackageInfo& pkgInfo,
                                                const std::string& filename, Database& database,
                                                Transaction& transaction, bool binaryPkgFromSrc,
                                                bool keepTempDir, ScriptTableCache& scripts,
                                                bool checkConflicts) {
  // A failure here ends the run before the payload is opened or a build directory exists.
  TRY(runPreHook(pkgInfo, filename, database, scripts));
  auto reader = scripts.openPayload(filename);
  if (!reader)
    return fail(reader.error());

  // Refused before the build rather than after it has installed into the root.
  if (binaryPkgFromSrc) {
    // Only the error counts here and the name is dropped. A version such as "1/2" stops the run at
    // this point.
    TRY(compiledArchiveName(pkgInfo));
  }
  auto temp = SourceBuildDir::create(pkgInfo.Name, database.root().progress());
  if (!temp)
    return fail(temp.error());

  const BuildDirs dirs = buildDirsFor(temp->path());
  // The outcome is held instead of returned at once, so that the report of a kept directory below
  // comes after a failure as well as after a success.
  Result<std::vector<std::string>> files;
  if (auto built = stageAndBuild(pkgInfo, filename, database, *reader, dirs, temp->fd(), scripts);
      !built) {
    files = fail(built.error());
  } else {
    files = installAndFinish(pkgInfo, filename, database, transaction, *temp, dirs,
                             binaryPkgFromSrc, keepTempDir, checkConflicts);
  }
  // Kept on request, and after a failure for a look at what went wrong
  // until the next build of the name: said where, since the name is new.
  if (keepTempDir)
    report(database.root(), "JUX temp directory was created at ", temp->path());
  if (!files)
    return files;
  // The archive was read to its end while staging; a late error there no
  // longer matters to what has been installed.
  (void)reader->close();
  return files;
}

}  // namespace jux
