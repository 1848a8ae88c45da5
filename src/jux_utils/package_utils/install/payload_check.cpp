#include "jux_utils/package_utils/install/payload_check.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/package_utils/root/payload_files.h"
#include "jux_utils/package_utils/root/payload_link_target.h"
#include "jux_utils/package_utils/root/payload_names.h"
#include "jux_utils/package_utils/root/payload_place.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// More parts than any real sparse file has; a map past it only costs time.
constexpr size_t kMaxSparseParts = 1 << 16;

bool laysDown(char typeFlag) {
  return typeFlag == typeflag::Regular || typeFlag == typeflag::HardLink ||
         typeFlag == typeflag::Symlink || typeFlag == typeflag::Directory;
}

// No directory or lookup can hold the name; the extraction says so in the
// words of the removal that would make way for it.
bool tooLongToLookUp(const std::string& rel) {
  const RelativeParts parts = splitRelative(rel);
  return rel.size() - parts.nameAt > NAME_MAX || rel.size() >= PATH_MAX;
}

}  // namespace

Status PayloadCheck::see(const ArchiveMember& member) {
  if (!member.name.starts_with(kPayloadPrefix) || member.name == kPayloadPrefix)
    return {};
  std::string_view trimmed = member.name.substr(kPayloadPrefix.size());
  memberName_ = member.name;
  TRY(placeMember(root_, member.name, trimmed, path_, rel_));
  TRY(checkOwnLinks("member " + std::string(member.name), path_));
  TRY(checkDatabase("member ", member.name, rel_));
  TRY(checkKind(member));
  // A hard link is made once everything else is in place, so its
  // directory may come later: it is looked for at the end.
  if (member.typeFlag != typeflag::HardLink) {
    TRY(checkParent(member.name, rel_));
  }
  TRY(planMember(member));
  switch (member.typeFlag) {
    case typeflag::Directory:
      return checkDirectoryPlace();
    case typeflag::HardLink:
      return noteHardLink(member);
    case typeflag::Symlink:
      ownSymlinks_.add(path_);
      return {};
    case typeflag::Regular:
      return checkSparseMap(member);
    default:
      return {};
  }
}

// A path named again by a member of another kind becomes what the later one
// makes; a directory with planned entries below it cannot, for they would be
// lost with it.
Status PayloadCheck::planMember(const ArchiveMember& member) {
  const uint32_t planned = plan_.find(rel_);
  if (planned != PayloadPlan::kNone && plan_.kindOf(planned) != member.typeFlag &&
      plan_.kindOf(planned) == typeflag::Directory && plan_.hasEntriesBelow(planned)) {
    return fail("member " + printableName(member.name) + " replaces the directory " + path_ +
                " that members before it lie in");
  }
  char previous = 0;
  if (plan_.add(rel_, member.typeFlag, previous) == PayloadPlan::kNone)
    return fail("member " + printableName(member.name) + ": the package names too many paths");
  // A link laid down earlier is no longer there to pass through, and its
  // replacement is made in its place, not through it.
  if (previous == typeflag::Symlink || member.typeFlag == typeflag::HardLink ||
      member.typeFlag == typeflag::Symlink)
    ownSymlinks_.forget(path_);
  return {};
}

Status PayloadCheck::checkOwnLinks(std::string_view what, const std::string& path) const {
  if (ownSymlinks_.passesThrough(path))
    return fail(std::string(what) +
                " passes through a symbolic link laid down by the same package");
  return {};
}

// The text of the name only catches the database spelt as it is; a link in
// the root (vl -> var/lib) reaches it under another name. Members of one
// directory come together, so its lookup serves them all.
Status PayloadCheck::checkDatabase(std::string_view what, std::string_view memberName,
                                   const std::string& rel) {
  const RelativeParts parts = splitRelative(rel);
  if (!reached_.known || reached_.dir != parts.dir)
    reachDirectory(parts.dir);
  if (!reached_.found)
    return {};
  std::string_view name = std::string_view(rel).substr(parts.nameAt);
  bool inside = reached_.place.inside;
  if (!inside && reached_.place.leadsOn != nullptr) {
    const std::string rest =
        reached_.rest.empty() ? std::string(name) : reached_.rest + "/" + std::string(name);
    inside = PayloadDatabase::contains(reached_.place, rest);
  }
  if (inside)
    return fail(std::string(what) + printableName(memberName) + " lies in the package database " +
                root_.pathOf(kDatabaseDir));
  return {};
}

// The deepest directory on the way to a place that exists in the root, and
// the rest of the way, which does not exist yet.
void PayloadCheck::reachDirectory(std::string_view placeDir) {
  reached_ = {true, std::string(placeDir), false, {}, {}};
  std::string dir(placeDir);
  for (;;) {
    Fd fd(dir.empty() ? ::fcntl(root_.fd(), F_DUPFD_CLOEXEC, 0)
                      : root_.openRaw(dir, O_PATH | O_DIRECTORY));
    if (fd) {
      reached_.found = true;
      reached_.place = database_.look(fd.get());
      return;
    }
    // Something on the way is no directory, or cannot be looked up: the
    // extraction cannot reach the place either.
    if (dir.empty() || errno != ENOENT)
      return;
    const RelativeParts up = splitRelative(dir);
    const std::string name = dir.substr(up.nameAt);
    reached_.rest.insert(0, reached_.rest.empty() ? name : name + "/");
    dir.resize(up.dir.size());
  }
}

Status PayloadCheck::checkKind(const ArchiveMember& member) const {
  if (laysDown(member.typeFlag))
    return {};
  return fail("ExtractTarGz: unknown type: " +
              std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " + path_);
}

// The directory of a member is one of the plan, or else one in the root.
Status PayloadCheck::checkParent(std::string_view memberName, const std::string& rel) {
  const RelativeParts parts = splitRelative(rel);
  if (parts.dir.empty())
    return {};
  if (const uint32_t planned = plan_.find(parts.dir); planned != PayloadPlan::kNone) {
    if (plan_.kindOf(planned) != typeflag::Directory) {
      return fail("member " + printableName(memberName) + ": its directory " +
                  root_.pathOf(parts.dir) + " is not a directory in the package");
    }
    plan_.noteEntryBelow(planned);
    return {};
  }
  if (parts.dir == knownDirectory_ || tooLongToLookUp(rel))
    return {};
  const std::string dir(parts.dir);
  if (!Fd(root_.openRaw(dir, O_PATH | O_DIRECTORY))) {
    if (errno != ENOENT && errno != ENOTDIR)
      return {};  // the extraction meets it too and says why
    return fail("member " + printableName(memberName) + ": its directory " + root_.pathOf(dir) +
                " is neither in the package nor in the root");
  }
  knownDirectory_ = dir;
  return {};
}

// Only a directory, or a link to one, can take what goes below it; a link
// that leads to nothing inside the root can once the directory is made where
// it leads, which must not be the database. Other failures (a name too
// long) are the extraction's to report.
Status PayloadCheck::checkDirectoryPlace() {
  if (Fd(root_.openRaw(rel_, O_PATH | O_DIRECTORY))) {
    plan_.noteDirectoryStands(plan_.find(rel_));
    noteLinkInTheWay();
    return {};
  }
  if (errno == ENOENT) {
    ParentDirectory parent;
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, rel_, nameAt);
    struct stat st {};
    if (dirFd < 0 || ::fstatat(dirFd, rel_.c_str() + nameAt, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return {};  // nothing stands there
    if (auto target = danglingLinkTarget(root_, rel_)) {
      if (PayloadDatabase::contains(database_.look(target->dir.get()), target->name))
        return fail("member " + printableName(memberName_) + " lies in the package database " +
                    root_.pathOf(kDatabaseDir));
      return {};
    }
  } else if (errno != ENOTDIR && errno != ELOOP) {
    return {};
  }
  return fail(nonDirectoryInTheWay(path_));
}

// A link to a directory where the plan has a directory: whose it is is
// asked of the old record at the end.
void PayloadCheck::noteLinkInTheWay() {
  if (records_ == nullptr)
    return;
  ParentDirectory parent;
  size_t nameAt = 0;
  const int dirFd = parent.of(root_, rel_, nameAt);
  struct stat st {};
  if (dirFd >= 0 && ::fstatat(dirFd, rel_.c_str() + nameAt, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    overLinks_.push_back(plan_.find(rel_));
}

// The package's own link, listed by its old version, gives way to the
// directory the new version lists at its place, as if the old version had
// been removed first, unless an entry of the new version below it already
// stands where the link leads: then the link still serves what is there
// (another package's file, say), and is gone through as before. Anyone
// else's link (usr-merge's lib -> usr/lib) is always gone through.
void PayloadCheck::planLinkReplacements() {
  if (overLinks_.empty() || records_ == nullptr || !records_->isInstalled(package_))
    return;
  std::sort(overLinks_.begin(), overLinks_.end());
  FilesListReader oldList;
  if (!records_->openFiles(package_, oldList))
    return;
  while (auto line = oldList.nextLine()) {
    if (line->empty() || line->ends_with('/'))
      continue;
    const uint32_t planned = plan_.find(cleanPath(std::string(*line)));
    if (planned != PayloadPlan::kNone &&
        std::binary_search(overLinks_.begin(), overLinks_.end(), planned) &&
        plan_.kindOf(planned) == typeflag::Directory && !leadsToPlannedEntries(planned))
      plan_.replaceLink(planned);
  }
}

bool PayloadCheck::leadsToPlannedEntries(uint32_t link) const {
  const std::string_view dir = plan_.textOf(link);
  for (uint32_t path = 0; path < plan_.paths(); ++path) {
    const std::string_view rel = plan_.textOf(path);
    if (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/' &&
        Fd(root_.openRaw(std::string(rel), O_PATH | O_NOFOLLOW)))
      return true;
  }
  return false;
}

Status PayloadCheck::checkSparseMap(const ArchiveMember& member) const {
  if (!member.sparse)
    return {};
  if (member.sparseParts > kMaxSparseParts) {
    return fail("member " + printableName(member.name) + ": sparse map of " +
                std::to_string(member.sparseParts) + " parts is too long");
  }
  if (member.sparseEnd > member.size)
    return fail("member " + printableName(member.name) + ": sparse map reaches past its size");
  // A file far larger than its data is a bomb for whatever reads or copies
  // it later: none may be larger than the room left where it goes.
  const uint64_t room = freeSpace();
  if (static_cast<uint64_t>(member.size) > room) {
    return fail("member " + printableName(member.name) + ": sparse file of " +
                std::to_string(member.size) + " bytes is larger than the " + std::to_string(room) +
                " bytes free in the root");
  }
  return {};
}

// Asked once, at the first sparse member.
uint64_t PayloadCheck::freeSpace() const {
  if (!freeSpace_) {
    Fd dir(root_.openRaw("", O_RDONLY | O_DIRECTORY));
    struct statvfs fs {};
    freeSpace_ = dir && ::fstatvfs(dir.get(), &fs) == 0
                     ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize
                     : UINT64_MAX;
  }
  return *freeSpace_;
}

Status PayloadCheck::noteHardLink(const ArchiveMember& member) {
  if (breaksFilesList(member.linkName)) {
    return fail("hard link target contains a line break: " + printableName(member.linkName) +
                " (member " + printableName(member.name) + ")");
  }
  std::string_view target = member.linkName;
  if (target.starts_with(kPayloadPrefix))
    target.remove_prefix(kPayloadPrefix.size());
  HardLink link{std::string(member.name), path_, rel_, {}, {}};
  TRY(placeLinkTarget(root_, member.name, target, link.targetPath, link.targetRel));
  TRY(checkOwnLinks("hard link target of member " + link.memberName, link.targetPath));
  TRY(checkDatabase("hard link target of member ", link.memberName, link.targetRel));
  hardLinks_.push_back(std::move(link));
  return {};
}

// As the extraction will meet it once the whole archive is laid down: the
// links of the package as they stand at the end, the link's directory, and
// a target that is either a member or an entry of the root.
Status PayloadCheck::checkHardLink(const HardLink& link) {
  TRY(checkOwnLinks("member " + link.memberName, link.path));
  TRY(checkOwnLinks("hard link target of member " + link.memberName, link.targetPath));
  TRY(checkParent(link.memberName, link.rel));
  if (const uint32_t planned = plan_.find(link.targetRel); planned != PayloadPlan::kNone) {
    if (plan_.kindOf(planned) != typeflag::Directory)
      return {};
    return fail(root_.errorAt("link", link.targetPath + " " + link.path, EPERM));
  }
  ParentDirectory parent;
  size_t nameAt = 0;
  const int dirFd = parent.of(root_, link.targetRel, nameAt);
  struct stat st {};
  if (dirFd >= 0 &&
      ::fstatat(dirFd, link.targetRel.c_str() + nameAt, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return {};
  if (errno != ENOENT && errno != ENOTDIR)
    return {};  // the link itself reports it
  return fail(root_.errorAt("link", link.targetPath + " " + link.path, errno));
}

Status PayloadCheck::finish() {
  planLinkReplacements();
  knownDirectory_.clear();
  for (const HardLink& link : hardLinks_) {
    TRY(checkHardLink(link));
  }
  return {};
}

}  // namespace jux
