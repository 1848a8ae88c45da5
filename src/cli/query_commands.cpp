#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/fatal.h"
#include "cli/package_display.h"
#include "cli/pending_run.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/database/files_list_search.h"
#include "jux_utils/package_utils/root/payload_names.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux::cli {

namespace {

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Shows each named package in order, or says that it cannot be found. The
// closing line follows only the display of the last name, when it was found.
// Fails when one of them was not found.
RunStatus displayPackages(const std::vector<std::string>& names, Database& database) {
  RunStatus status;
  for (size_t n = 0; n < names.size(); ++n) {
    auto info = database.info(names[n], false);
    if (!info) {
      writeOut("Package (" + names[n] + ") could not be found\n");
      status.failed();
      continue;
    }
    writeOut(packageDisplay(*info));
    if (n + 1 == names.size())
      writeOut(kDisplayClosingLine);
  }
  return status;
}

void sayOnStandardError(const std::string& line) {
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

// Whether the reading of a files list ended before its end.
bool readingFailed(const FilesListReader& reader) {
  return reader.stop() != FilesListReader::Stop::None &&
         reader.stop() != FilesListReader::Stop::NoList;
}

// Each named package's files list, line by line as recorded; a name that is
// not installed, and a list that cannot be given whole, are said on
// standard error, so that the output stays a list of paths.
RunStatus listPackagePaths(const std::vector<std::string>& names, Database& database) {
  RunStatus status;
  FilesListReader reader;
  for (const std::string& name : names) {
    if (!database.isInstalled(name)) {
      sayOnStandardError("Package (" + name + ") could not be found\n");
      status.failed();
      continue;
    }
    if (database.damage(name)) {
      sayOnStandardError("Package (" + name +
                         ") has a damaged record: its files were not listed\n");
      status.failed();
      continue;
    }
    if (!database.openFiles(name, reader) && !readingFailed(reader))
      continue;
    while (auto line = reader.nextLine()) {
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fputc('\n', stdout);
    }
    if (readingFailed(reader)) {
      sayOnStandardError("Package (" + name + "): its files list could not be read to its end\n");
      status.failed();
    }
  }
  return status;
}

// One "name version" line for each installed name; a record that cannot be
// read is reported as the full listing reports it.
void listNamesAndVersions(const std::vector<std::string>& names, Database& database) {
  std::string text;
  for (const std::string& name : names) {
    auto info = database.info(name, false);
    if (info)
      text.append(name).append(" ").append(info->Version).append("\n");
    else
      text.append("Package (").append(name).append(") could not be found\n");
  }
  writeOut(text);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// $PWD keeps the path by which the user entered the directory (through
// symbolic links, say), so it is preferred whenever it still names ".".
std::optional<std::string> workingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd && pwd[0] == '/') {
    auto viaPwd = statPath(pwd);
    auto viaDot = statPath(".");
    if (viaPwd && viaDot && sameFile(*viaPwd, *viaDot))
      return std::string(pwd);
  }
  auto cwd = currentDirectory();
  if (!cwd)
    return std::nullopt;
  return std::move(*cwd);
}

// Turns file arguments into cleaned absolute paths; the working directory is
// asked for once, and only when a relative argument needs it.
class AbsolutePaths {
 public:
  Result<std::string> of(const std::string& arg) {
    if (arg.starts_with('/'))
      return cleanPath(arg);
    if (!workDir_) {
      workDir_ = workingDirectory();
      if (!workDir_)
        return fail("Could not get absolute path of " + arg);
    }
    return joinPath(*workDir_, arg);
  }

 private:
  std::optional<std::string> workDir_;
};

// The status of the path, following links, or the fatal message when there
// is none.
Result<struct stat> statusOf(const std::string& absPath) {
  auto status = statPath(absPath);
  if (status)
    return *status;
  const int code = status.error().code();
  if (code == ENOENT || code == ENOTDIR)
    return fail(absPath + " does not exist!");
  return fail(status.error());
}

// The path relative to the root as the files lists hold it. The prefix test is
// on the root exactly as given, before any cleaning.
Result<std::string> recordedPathOf(const std::string& absPath, const std::string& rootDir) {
  std::optional<std::string> relative;
  if (absPath.starts_with(rootDir))
    relative = relativePath(rootDir, absPath);
  if (!relative)
    return fail("Could not get relative path of " + absPath + " to root path");
  return std::move(*relative);
}

// The arguments' paths as the files lists hold them, in order, up to the
// first that fails; that one's fatal message, if any, is error.
struct FileQueries {
  std::vector<std::string> paths;
  std::vector<std::string> names;  // the installed names
  std::optional<std::string> error;
};

Result<std::string> queryPathOf(const std::string& arg, const Settings& settings,
                                AbsolutePaths& absolutePaths, Database& database,
                                std::optional<std::vector<std::string>>& names) {
  TRY_ASSIGN(const std::string absPath, absolutePaths.of(arg));
  TRY_ASSIGN(const struct stat status, statusOf(absPath));
  if (!names) {
    auto listed = database.names();
    if (!listed)
      return fail("Could not get installed packages. Error " + listed.error().message());
    names = std::move(*listed);
  }
  TRY_ASSIGN(std::string path, recordedPathOf(absPath, settings.rootDir));
  if (S_ISDIR(status.st_mode))
    path += '/';
  return path;
}

FileQueries fileQueriesOf(const Settings& settings, Database& database) {
  FileQueries queries;
  AbsolutePaths absolutePaths;
  std::optional<std::vector<std::string>> names;
  for (const std::string& arg : settings.subcommandArgs) {
    auto path = queryPathOf(arg, settings, absolutePaths, database, names);
    if (!path) {
      queries.error = path.error().message();
      break;
    }
    queries.paths.push_back(std::move(*path));
  }
  if (names)
    queries.names = std::move(*names);
  return queries;
}

// An owner whose list spells the path another way (bin/bash for
// usr/bin/bash through bin -> usr/bin) is shown with that spelling.
void reportOwners(const std::string& path, const std::vector<PathOwner>& owners) {
  if (owners.empty()) {
    writeOut(path + " is not managed by any packages\n");
    return;
  }
  std::string text = path + " is managed by the following packages:\n";
  for (const PathOwner& owner : owners) {
    text.append("- ").append(owner.pkg);
    if (!owner.listedAs.empty())
      text.append(" (as ").append(printableName(owner.listedAs)).append(")");
    text.append("\n");
  }
  writeOut(text);
}

}  // namespace

int infoCommand(const Settings& settings) {
  const Root root = Root::open(settings.rootDir);
  tellAboutInterruptedRun(root);
  if (settings.subcommandArgs.empty()) {
    writeOut("No packages were given\n");
    return kExitSuccess;
  }
  Database database(root);
  if (settings.pkgPaths)
    return listPackagePaths(settings.subcommandArgs, database).status();
  return displayPackages(settings.subcommandArgs, database).status();
}

// Lists what the database holds; a damaged record is reported like a name
// info cannot find, but the listing itself succeeded.
int listCommand(const Settings& settings) {
  const Root root = Root::open(settings.rootDir);
  tellAboutInterruptedRun(root);
  Database database(root);
  auto names = database.names();
  if (!names) {
    fatal("Could not get installed packages\nError: %s", names.error().message().c_str());
  }
  if (names->empty()) {
    writeOut("No packages have been installed\n");
  } else if (settings.pkgListNumbers) {
    writeOut(std::to_string(names->size()) + "\n");
  } else if (settings.pkgListVersions) {
    listNamesAndVersions(*names, database);
  } else if (settings.pkgListNames) {
    std::string text;
    for (const std::string& name : *names)
      text.append(name).append("\n");
    writeOut(text);
  } else {
    displayPackages(*names, database);
  }
  return kExitSuccess;
}

int fileCommand(const Settings& settings) {
  const Root root = Root::open(settings.rootDir);
  tellAboutInterruptedRun(root);
  if (settings.subcommandArgs.empty()) {
    writeOut("No files were given to get which packages manage it\n");
    return kExitSuccess;
  }
  // Every path is resolved first and the database read once for all of
  // them; the answers then come in order, up to an argument that ends the
  // run, as they would one by one.
  Database database(root);
  const FileQueries queries = fileQueriesOf(settings, database);
  FilesListSearch search(database);
  std::vector<std::string> damaged;
  const auto owners = search.ownersOf(queries.names, queries.paths, &damaged);
  if (!owners)
    fatal("%s", owners.error().message().c_str());
  for (size_t i = 0; i < queries.paths.size(); ++i)
    reportOwners(queries.paths[i], (*owners)[i]);
  // Such a record owns nothing; whether its package had the paths is not
  // known, and the user should hear of it.
  for (const std::string& name : damaged)
    writeOut("Package (" + name + ") has a damaged record: its files were not searched\n");
  if (queries.error)
    fatal("%s", queries.error->c_str());
  return kExitSuccess;
}

}  // namespace jux::cli
