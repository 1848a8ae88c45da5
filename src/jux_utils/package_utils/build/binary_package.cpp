/*
 * Packs a finished build output tree into a gzip-compressed binary package in the root's compiled
 * directory. createBinaryPackage settles the archive name, opens the directory, writes pkg.info
 * and the hook scripts there as loose files, and runs tar to pack them together with the output
 * tree. Once tar has succeeded, the loose files are removed again. The steps share one open
 * descriptor of the directory, while its path as text also serves the error messages.
 */
#include "jux_utils/package_utils/build/binary_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "jux_utils/config.h"
#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

constexpr std::string_view tarProgram = "/usr/bin/tar";

// Items are joined by a bare comma without escaping: "a" and "b" under "keep" give "keep: a,b" and
// a newline. An empty list would leave a key without a value, so the caller tests for that first.
std::string plainListLine(std::string_view key, const std::vector<std::string>& items) {
  std::string line(key);
  line += ": ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      line += ',';
    line += items[i];
  }
  line += '\n';
  return line;
}

// For display: arguments are joined by spaces without quoting, so an argument that holds a space
// cannot be told from two.
std::string commandLine(const ProcessSpec& spec) {
  std::string line = spec.program;
  for (const std::string& arg : spec.args)
    line += " " + arg;
  return line;
}

// Writes pkg.info and the hook scripts beside where the archive goes and
// returns the scripts' names in the order written.
Result<std::vector<std::string>> writeArchiveMembers(const PackageInfo& pkgInfo,
                                                     const std::string& filename, int compiledFd,
                                                     const std::string& compiledDir) {
  // Changed in a copy, so the caller's record keeps its own type and architecture.
  PackageInfo compiledInfo = pkgInfo;
  compiledInfo.Type = "binary";
  compiledInfo.Arch = GetArch();
  TRY(replaceFileAt(compiledFd, "pkg.info", binaryPackageInfoText(compiledInfo), 0644,
                    joinPath(compiledDir, "pkg.info")));
  // A package whose scripts cannot be read is packed without them.
  auto scripts = ReadPackageScripts(filename);
  std::vector<std::string> names;
  if (!scripts)
    return names;
  for (const auto& [name, content] : *scripts) {
    TRY(replaceFileAt(compiledFd, name.c_str(), content, 0644, joinPath(compiledDir, name)));
    // Added after the write succeeded, so the list handed to tar and to the later removal names
    // files that were put there.
    names.push_back(name);
  }
  return names;
}

Status removeMember(int compiledFd, const std::string& name, const std::string& compiledDir) {
  if (::unlinkat(compiledFd, name.c_str(), 0) != 0)
    return fail(systemError("remove", joinPath(compiledDir, name)));
  return {};
}

Status removeArchiveMembers(int compiledFd, const std::string& compiledDir,
                            const std::vector<std::string>& scriptNames) {
  // A failure on pkg.info is held back until the scripts have been tried. A script that cannot be
  // removed ends the loop at once, and its error is returned instead.
  auto infoRemoved = removeMember(compiledFd, "pkg.info", compiledDir);
  for (const std::string& name : scriptNames) {
    TRY(removeMember(compiledFd, name, compiledDir));
  }
  return infoRemoved;
}

}  // namespace

std::string compiledDirOf(const std::string& rootDir) {
  return joinPath(rootDir, "var/lib/jux/compiled/");
}

Result<std::string> compiledArchiveName(const PackageInfo& pkgInfo) {
  std::string name = pkgInfo.Name + "-" + pkgInfo.Version + ".jux";
  // Name "foo" with version "1/2" would give "foo-1/2.jux", a file in a subdirectory "foo-1".
  if (name.find('/') != std::string::npos) {
    return fail("package file name \"" + name + "\" cannot name a compiled package");
  }
  return name;
}

std::string binaryPackageInfoText(const PackageInfo& compiledInfo) {
  // The three lists are emptied in a copy so that they reach the text through the lines appended
  // below, each in its comma form.
  PackageInfo scalars = compiledInfo;
  scalars.Keep.clear();
  scalars.Depends.clear();
  scalars.Provides.clear();
  std::string text = CreateInfoFile(scalars, false);
  if (!compiledInfo.Keep.empty())
    text += plainListLine("keep", compiledInfo.Keep);
  if (!compiledInfo.Depends.empty())
    text += plainListLine("depends", compiledInfo.Depends);
  if (!compiledInfo.Provides.empty())
    text += plainListLine("provides", compiledInfo.Provides);
  return text;
}

std::string outputTransformFor(const std::string& outputDir) {
  std::string_view path = outputDir;
  // The pattern has to match the name as tar stores it, so the leading slash goes first. For
  // "/tmp/out" the loop then escapes the inner slash, and the result is "s/tmp\/out/files/".
  if (path.starts_with('/'))
    path.remove_prefix(1);
  std::string pattern;
  for (char c : path) {
    // The delimiter, and what a basic regular expression reads as syntax: a
    // name like "lib[x]" or one ending in "\" must still match itself.
    if (std::string_view("/\\.*[^$").find(c) != std::string_view::npos)
      pattern += '\\';
    pattern += c;
  }
  return "s/" + pattern + "/files/";
}

ProcessSpec tarCommandFor(const std::string& compiledDir, const std::string& archiveName,
                          const std::vector<std::string>& scriptNames,
                          const std::string& outputDir) {
  ProcessSpec spec{.program = std::string(tarProgram), .workDir = compiledDir};
  // The f flag takes the next argument, so the archive name must follow directly. pkg.info is
  // packed first, so a reader seeking it need not inflate the payload.
  spec.args = {"-czvf", archiveName, "pkg.info"};
  spec.args.insert(spec.args.end(), scriptNames.begin(), scriptNames.end());
  spec.args.insert(spec.args.end(), {outputDir, "--transform", outputTransformFor(outputDir)});
  return spec;
}

Status createBinaryPackage(const PackageInfo& pkgInfo, const std::string& filename,
                           const Root& root, const std::string& outputDir) {
  // Checked before anything is written, so a refused name leaves the disk as it was.
  auto archiveName = compiledArchiveName(pkgInfo);
  if (!archiveName)
    return fail(archiveName.error());
  const std::string compiledDir = compiledDirOf(root.text());
  // A directory that cannot be made shows up as the failure to write pkg.info.
  (void)root.makeDirectories(kCompiledDir, 0755);
  // The files are written and unlinked relative to this descriptor, so those steps stay with the
  // directory opened here even if its path changes meanwhile.
  auto compiledFd = root.openDirectory(kCompiledDir);
  if (!compiledFd)
    return fail(root.error("open", kCompiledDir, compiledFd.error().code()));
  auto scriptNames = writeArchiveMembers(pkgInfo, filename, compiledFd->get(), compiledDir);
  if (!scriptNames)
    return fail(scriptNames.error());
  // tar opens the archive by name and would write through a link there.
  struct stat st {};
  // The unlink is the last operand: a link that is removed makes the condition false and the run
  // goes on, and the error is returned when the removal fails. A regular file of that name is left
  // for tar to overwrite.
  if (::fstatat(compiledFd->get(), archiveName->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode) && ::unlinkat(compiledFd->get(), archiveName->c_str(), 0) != 0)
    return fail(systemError("remove", joinPath(compiledDir, *archiveName)));

  ProcessSpec tar = tarCommandFor(compiledDir, *archiveName, *scriptNames, outputDir);
  tar.workDirFd = compiledFd->get();
  tar.nullStreams = JUXConfig.SilentCompilation;
  tar.ownGroup = true;
  tar.stop = root.stopRequest();
  report(root, "running command: ", tar.program, " ", commandLine(tar));
  TRY(runProcess(tar));
  // Has to follow the run, because tar reads these files by name while packing.
  return removeArchiveMembers(compiledFd->get(), compiledDir, *scriptNames);
}

Status createBinaryPackage(const PackageInfo& pkgInfo, const std::string& filename,
                           const std::string& rootDir, const std::string& outputDir) {
  // The temporary Root lives until the call returns, so the reference passed on stays valid
  // throughout.
  return createBinaryPackage(pkgInfo, filename, Root::open(rootDir), outputDir);
}

}  // namespace jux
