#include "jux_utils/package_utils/root/way_back.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jux_utils/sys/directory_reader.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/staged_file.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

std::optional<struct stat> entryAt(int dirFd, const char* name) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

// Unlinks a file, a link or an empty directory.
int unlinkAny(int dirFd, const char* name) {
  if (::unlinkat(dirFd, name, 0) == 0)
    return 0;
  if (errno == EISDIR && ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0)
    return 0;
  return errno;
}

// ---------------------------------------------------------------------------
// The record: a directory replaced across two directories, by exchange with
// its scratch name in the stage, or by the aside name first where the file
// system cannot exchange.

Status renameError(const Root& root, const std::string& fromRel, const std::string& toRel,
                   int code) {
  return fail(root.error("rename", fromRel + " " + root.pathOf(toRel), code));
}

// The record's place and its stage, opened.
struct RecordPlaces {
  Fd installed;  // the directory that holds the record
  std::string name;
  Fd stage;            // the directory that holds its scratch names
  int stageError = 0;  // why it could not be opened
};

std::optional<RecordPlaces> placesOf(const Root& root, const JournalRecord& record) {
  if (record.recordRel.empty() || record.recordFresh.empty())
    return std::nullopt;
  const RelativeParts parts = splitRelative(record.recordRel);
  Fd installed(root.openRaw(std::string(parts.dir), O_PATH | O_DIRECTORY));
  if (!installed)
    return std::nullopt;
  RecordPlaces places{std::move(installed), record.recordRel.substr(parts.nameAt),
                      Fd(root.openRaw(record.recordStage, O_PATH | O_DIRECTORY))};
  if (!places.stage)
    places.stageError = errno;
  return places;
}

// The old record back in its place: from the scratch name an exchange left
// it under, or from the aside name the fallback moved it to; the new one
// goes to the scratch name, to be removed with it.
Status putBackRecord(const Root& root, const JournalRecord& record, const RecordPlaces& places) {
  const bool inPlace = recordInPlace(root, record);
  if (!places.stage)
    return inPlace ? Status(fail(root.error("open", record.recordStage, places.stageError)))
                   : Status();
  const int stage = places.stage.get();
  const char* fresh = record.recordFresh.c_str();
  const char* aside = record.recordAside.c_str();
  const std::string freshRel = record.recordStage + "/" + record.recordFresh;
  const std::string asideRel = record.recordStage + "/" + record.recordAside;
  const bool asideExists = !record.recordAside.empty() && entryAt(stage, aside).has_value();
  if (inPlace) {
    if (entryAt(stage, fresh)) {
      if (::renameat2(stage, fresh, places.installed.get(), places.name.c_str(), RENAME_EXCHANGE) !=
          0)
        return renameError(root, freshRel, record.recordRel, errno);
      return {};
    }
    if (::renameat(places.installed.get(), places.name.c_str(), stage, fresh) != 0)
      return renameError(root, record.recordRel, freshRel, errno);
  }
  if (asideExists) {
    if (entryAt(places.installed.get(), places.name.c_str()))
      return renameError(root, asideRel, record.recordRel, EEXIST);
    if (::renameat(stage, aside, places.installed.get(), places.name.c_str()) != 0)
      return renameError(root, asideRel, record.recordRel, errno);
  }
  return {};
}

// Removes the record scratch of the run.
void removeRecordScratch(const Root& root, const JournalRecord& record,
                         const RecordPlaces& places) {
  if (!places.stage)
    return;
  for (const std::string* name : {&record.recordFresh, &record.recordAside}) {
    if (!name->empty())
      (void)removeTreeAt(places.stage.get(), name->c_str(),
                         root.pathOf(record.recordStage + "/" + *name));
  }
}

// ---------------------------------------------------------------------------
// The payload.

// Whether an entry named only by a P line is one the run made: changed
// since the journal was made, by the same clock, and what the run makes in
// that call (an empty directory, or an empty file only its owner may read).
// A link is one when its target has the hash the Q line names.
bool changedSince(const struct stat& st, const timespec& start) {
  return st.st_ctim.tv_sec > start.tv_sec ||
         (st.st_ctim.tv_sec == start.tv_sec && st.st_ctim.tv_nsec >= start.tv_nsec);
}

bool madeByTheRun(const struct stat& st, const timespec& start) {
  if (!changedSince(st, start))
    return false;
  return S_ISDIR(st.st_mode) ||
         (S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0600);
}

bool isTheLinkMade(int dirFd, const char* name, const struct stat& st, const std::string& hash,
                   const timespec& start) {
  if (!S_ISLNK(st.st_mode) || !changedSince(st, start))
    return false;
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dirFd, name, target, sizeof target);
  return n >= 0 &&
         std::to_string(linkTargetHash(std::string_view(target, static_cast<size_t>(n)))) == hash;
}

bool isTheRunsGuess(int dirFd, const char* name, const struct stat& st,
                    const JournalRecord::Entry& entry, const timespec& start) {
  switch (entry.kind) {
    case 'P':
      return madeByTheRun(st, start);
    case 'Q':
      return isTheLinkMade(dirFd, name, st, entry.temp, start);
    default:  // 'H'
      return S_ISREG(st.st_mode) && std::to_string(st.st_ino) == entry.temp &&
             changedSince(st, start);
  }
}

// Whether the entry an I line names is one the run made, whatever became of
// it before a power loss: of the kind the line names, and born during the
// run, or, where the file system keeps no birth time, changed since it
// began (the run changes nothing that stood before in place). A file goes
// only while it has no other name: one that stood may have been linked to.
// A hard link is the run's only when its file was born in the run: a link
// the run made to a file that stood stays, for a name that stood may share
// that file, and the run changed it too.
bool isMadeAsIntended(int dirFd, const char* name, char kind, const timespec& start,
                      bool& isDirectory) {
  struct statx stx {};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_NLINK | STATX_CTIME | STATX_BTIME, &stx) != 0)
    return false;
  const mode_t type = stx.stx_mode & S_IFMT;
  isDirectory = type == S_IFDIR;
  switch (kind) {
    case '0':
      if (type != S_IFREG || stx.stx_nlink != 1)
        return false;
      break;
    case '1':
      if (type != S_IFREG)
        return false;
      break;
    case '2':
      if (type != S_IFLNK)
        return false;
      break;
    case '5':
      if (type != S_IFDIR)
        return false;
      break;
    default:
      return false;
  }
  const bool born = (stx.stx_mask & STATX_BTIME) != 0;
  if (kind == '1' && !born)
    return false;
  const struct statx_timestamp& since = born ? stx.stx_btime : stx.stx_ctime;
  return since.tv_sec > start.tv_sec ||
         (since.tv_sec == start.tv_sec && since.tv_nsec >= start.tv_nsec);
}

// One replacement that was put in place, or was about to be: its old entry
// goes back to rel. Where an exchange left it under the temporary name, the
// two are exchanged again; where the fallback moved it to its aside name,
// the new entry goes and the old one is renamed back. Only an entry that is
// the new one (the inode of the X line) is ever unlinked.
Status putBackEntry(const Root& root, int dirFd, const char* name,
                    const JournalRecord::Entry& entry) {
  const std::string aside = asideNameOf(entry.temp);
  const auto atPlace = entryAt(dirFd, name);
  const bool placeIsNew = atPlace && atPlace->st_ino == entry.inode;
  if (entryAt(dirFd, aside.c_str())) {
    if (atPlace && !placeIsNew)
      return renameError(root, aside, entry.rel, EEXIST);
    if (placeIsNew && ::unlinkat(dirFd, name, 0) != 0)
      return fail(root.error("remove", entry.rel, errno));
    if (::renameat(dirFd, aside.c_str(), dirFd, name) != 0)
      return renameError(root, aside, entry.rel, errno);
    return {};
  }
  const auto atTemp = entryAt(dirFd, entry.temp.c_str());
  if (!atTemp || atTemp->st_ino == entry.inode)
    return {};  // the old entry never left its place
  if (atPlace && !placeIsNew)
    return renameError(root, entry.temp, entry.rel, EEXIST);
  if (placeIsNew) {
    if (::renameat2(dirFd, entry.temp.c_str(), dirFd, name, RENAME_EXCHANGE) == 0)
      return {};
    // Only a file system that cannot exchange (any more) is answered by the
    // two steps, and only while the place still holds the new entry; any
    // other failure leaves both names as they are.
    if (errno != EINVAL && errno != ENOSYS)
      return renameError(root, entry.temp, entry.rel, errno);
    const auto again = entryAt(dirFd, name);
    if (!again || again->st_ino != entry.inode)
      return renameError(root, entry.temp, entry.rel, EEXIST);
    if (::unlinkat(dirFd, name, 0) != 0)
      return fail(root.error("remove", entry.rel, errno));
  }
  if (::renameat(dirFd, entry.temp.c_str(), dirFd, name) != 0)
    return renameError(root, entry.temp, entry.rel, errno);
  return {};
}

// The old entries back, last put in place first; each is tried whatever
// became of the others. The error of the first that failed is returned.
Status putBackEntries(const Root& root, const JournalRecord& record) {
  Status result;
  ParentDirectory parent;
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
    if (it->kind != 'X')
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, it->rel, nameAt);
    Status back = dirFd < 0 ? Status(fail(root.error("open", it->rel, errno)))
                            : putBackEntry(root, dirFd, it->rel.c_str() + nameAt, *it);
    if (!back && result)
      result = back;
  }
  return result;
}

// The inode of the new entry each temporary name held when the run
// committed, by temporary name and place.
std::unordered_map<std::string, ino_t> exchangedTemps(const JournalRecord& record) {
  std::unordered_map<std::string, ino_t> temps;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'X')
      temps[entry.temp + '/' + entry.rel] = entry.inode;
  }
  return temps;
}

// The directories of the places an I line names.
std::vector<std::string> intendedDirectories(const JournalRecord& record) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> dirs;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind != 'I')
      continue;
    const std::string_view dir = splitRelative(entry.rel).dir;
    if (seen.insert(dir).second)
      dirs.emplace_back(dir);
  }
  return dirs;
}

// Before the commit, a name that begins with the run's tag holds what the
// run made, whether or not its line reached the disk: it goes, with all
// below it.
void removeTaggedNames(const Root& root, const JournalRecord& record) {
  if (record.committing || record.tempTag.size() != TempNames::kTagLength)
    return;
  const std::string prefix = ".jux-" + record.tempTag;
  for (const std::string& dir : intendedDirectories(record)) {
    // Through the links of the root, as the extraction reached it.
    const int fd = root.openRaw(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
      continue;
    auto names = readDirectoryNames(::fcntl(fd, F_DUPFD_CLOEXEC, 0), root.pathOf(dir));
    if (names) {
      for (const std::string& name : *names) {
        if (name.starts_with(prefix))
          (void)removeTreeAt(fd, name.c_str(), root.pathOf(dir.empty() ? name : dir + "/" + name));
      }
    }
    ::close(fd);
  }
}

// Removes what the run made and staged, last first; what cannot be removed
// (a directory someone filled since) stays. A temporary name goes only while
// it holds the new entry: one that holds an old entry still is the only
// copy of it.
void removeMade(const Root& root, const JournalRecord& record) {
  removeTaggedNames(root, record);
  std::unordered_set<std::string> named;
  std::unordered_set<std::string> replaced;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'D' || entry.kind == 'F' || entry.kind == 'S')
      named.insert(entry.rel);
    if (entry.kind == 'S')
      replaced.insert(entry.rel);
  }
  const std::unordered_map<std::string, ino_t> exchanged = exchangedTemps(record);
  ParentDirectory parent;
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
    // A journal that commits holds every line before its commit: the
    // I lines only stand in for lines a power loss took. They come first,
    // so a directory is tried again once the entries in it have gone.
    if (it->kind == 'I') {
      if (record.committing || it->temp.size() != 1 || replaced.contains(it->rel))
        continue;
      size_t nameAt = 0;
      const int dirFd = parent.of(root, it->rel, nameAt);
      bool isDirectory = false;
      if (dirFd < 0 || !isMadeAsIntended(dirFd, it->rel.c_str() + nameAt, it->temp[0], record.start,
                                         isDirectory))
        continue;
      (void)::unlinkat(dirFd, it->rel.c_str() + nameAt, isDirectory ? AT_REMOVEDIR : 0);
      if (isDirectory)
        parent.forget();
      continue;
    }
    if (it->kind == 'P' || it->kind == 'Q' || it->kind == 'H') {
      size_t nameAt = 0;
      const int dirFd = named.contains(it->rel) ? -1 : parent.of(root, it->rel, nameAt);
      const char* name = it->rel.c_str() + nameAt;
      if (dirFd < 0)
        continue;
      const auto st = entryAt(dirFd, name);
      if (st && isTheRunsGuess(dirFd, name, *st, *it, record.start))
        (void)::unlinkat(dirFd, name, S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0);
      continue;
    }
    if (it->kind != 'S' && it->kind != 'D' && it->kind != 'F')
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, it->rel, nameAt);
    if (dirFd < 0)
      continue;
    if (it->kind == 'S') {
      if (auto found = exchanged.find(it->temp + '/' + it->rel); found != exchanged.end()) {
        const auto st = entryAt(dirFd, it->temp.c_str());
        if (!st || st->st_ino != found->second)
          continue;
      }
      (void)::unlinkat(dirFd, it->temp.c_str(), 0);
      continue;
    }
    (void)::unlinkat(dirFd, it->rel.c_str() + nameAt, it->kind == 'D' ? AT_REMOVEDIR : 0);
    if (it->kind == 'D')
      parent.forget();
  }
}

}  // namespace

bool recordInPlace(const Root& root, const JournalRecord& record) {
  if (!record.committing)
    return false;
  const auto places = placesOf(root, record);
  if (!places)
    return false;
  const auto st = entryAt(places->installed.get(), places->name.c_str());
  return st && st->st_dev == record.recordDev && st->st_ino == record.recordIno;
}

Status takeBack(const Root& root, const JournalRecord& record) {
  const auto places = placesOf(root, record);
  if (places) {
    // The record first: while it still names the new files, the next run
    // finishes the installation instead, and that needs the new entries
    // where the commit put them.
    TRY(putBackRecord(root, record, *places));
  }
  Status entries = putBackEntries(root, record);
  removeMade(root, record);
  if (places)
    removeRecordScratch(root, record, *places);
  if (!entries)
    return entries;
  return removeJournal(root);
}

void removeReplaced(const Root& root, const JournalRecord& record) {
  ParentDirectory parent;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind != 'S')
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, entry.rel, nameAt);
    if (dirFd < 0)
      continue;
    (void)unlinkAny(dirFd, entry.temp.c_str());
    (void)unlinkAny(dirFd, asideNameOf(entry.temp).c_str());
  }
  if (const auto places = placesOf(root, record))
    removeRecordScratch(root, record, *places);
}

}  // namespace jux
