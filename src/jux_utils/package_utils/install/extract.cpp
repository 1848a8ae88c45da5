#include "jux_utils/package_utils/install/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/file_conflicts.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/hooks/hooks.h"
#include "jux_utils/package_utils/install/extract_links.h"
#include "jux_utils/package_utils/install/payload_check.h"
#include "jux_utils/package_utils/install/payload_plan.h"
#include "jux_utils/package_utils/root/granted_mode.h"
#include "jux_utils/package_utils/root/keep_rule.h"
#include "jux_utils/package_utils/root/payload_files.h"
#include "jux_utils/package_utils/root/payload_names.h"
#include "jux_utils/package_utils/root/payload_place.h"
#include "jux_utils/package_utils/root/payload_writes.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

RecordedMode recordedModeOf(const ArchiveMember& member) {
  return {member.mode, member.uid, member.gid};
}

std::string withoutPayloadPrefix(std::string_view name) {
  if (name.starts_with(kPayloadPrefix))
    name.remove_prefix(kPayloadPrefix.size());
  return std::string(name);
}

// The archive is read twice, and the second read must be the archive the
// first one planned.
Error changedError() {
  return Error("archive: the package changed between its check and its extraction");
}

// One pass over a package's payload: lays the members under files/ into the
// root as the plan decided and collects the package-relative paths it
// handled.
class Extraction {
 public:
  Extraction(const PackageInfo& pkgInfo, const PayloadPlan& plan, Transaction& transaction)
      : plan_(plan),
        root_(transaction.root()),
        transaction_(transaction),
        keep_(pkgInfo.Keep),
        payload_(transaction),
        writes_(transaction.root()) {}

  Status run(PackageReader& reader) {
    for (;;) {
      auto member = reader.next();
      if (!member)
        return drainThen(fail(member.error()));
      if (!*member)
        break;
      TRY(handle(reader, **member));
    }
    TRY(writes_.drain());
    if (member_ != plan_.members())
      return fail(changedError());
    return makeHardLinks();
  }

  // Room for the list up front: grown by doubling, a long list would
  // briefly need three times its own size.
  void expectMembers(size_t count) { files_.reserve(count); }

  std::vector<std::string> takeFiles() { return std::move(files_); }

 private:
  struct Target {
    std::string trimmedName;      // as stored, less files/
    std::string extractFilename;  // root-joined and cleaned
    std::string rel;              // cleaned, relative to the root
  };

  Status handle(PackageReader& reader, const ArchiveMember& member) {
    if (auto stop = root_.checkStop(); !stop)
      return drainThen(stop);
    if (!member.name.starts_with(kPayloadPrefix) || member.name == kPayloadPrefix)
      return {};
    if (member_ == plan_.members())
      return drainThen(fail(changedError()));
    const size_t planned = member_++;
    planned_ = planned;
    if (auto named = setTarget(member); !named)
      return drainThen(named);
    if (target_.rel != plan_.pathOf(planned) || member.typeFlag != plan_.kindOfMember(planned))
      return drainThen(fail(changedError()));
    // It gave way to a later member of another kind at its path.
    if (!plan_.laysDown(planned))
      return {};
    if (!redirected_.empty())
      redirect(target_.rel);
    if (auto queued = queueNewFile(reader, member))
      return *queued;
    // Everything else happens once the queued files are whole and reported.
    TRY(writes_.drain());

    switch (member.typeFlag) {
      case typeflag::Regular:
        return extractRegular(reader, member);
      case typeflag::HardLink:
        return collectHardLink(member);
      case typeflag::Symlink:
        return extractSymlink(member);
      case typeflag::Directory:
        return extractDirectory(member);
      default:
        return fail("ExtractTarGz: unknown type: " +
                    std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " +
                    target_.extractFilename);
    }
  }

  // Fills target_ for the member, reusing its buffers, and refuses names
  // that cannot be laid down or recorded faithfully.
  Status setTarget(const ArchiveMember& member) {
    std::string_view trimmed = member.name.substr(kPayloadPrefix.size());
    TRY(placeMember(root_, member.name, trimmed, target_.extractFilename, target_.rel));
    target_.trimmedName.assign(trimmed);
    return checkDestination(member.name, target_.extractFilename);
  }

  // What goes below a directory that replaces a link is made in it under
  // its temporary name until the commit puts it in place.
  void redirect(std::string& rel) const {
    for (const auto& [dir, temp] : redirected_) {
      if (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/') {
        rel.replace(0, dir.size(), temp);
        return;
      }
    }
  }

  // Nothing may land through a symbolic link that this same archive has
  // just laid down.
  Status checkDestination(std::string_view memberName, const std::string& path) const {
    return checkOwnLinks("member " + std::string(memberName), path);
  }

  Status checkLinkTarget(std::string_view memberName, const std::string& path) const {
    return checkOwnLinks("hard link target of member " + std::string(memberName), path);
  }

  Status checkOwnLinks(std::string_view what, const std::string& path) const {
    if (ownSymlinks_.passesThrough(path))
      return fail(std::string(what) +
                  " passes through a symbolic link laid down by the same package");
    return {};
  }

  // A link or a hard link takes the place of whatever stood there, which is
  // replaced at the commit rather than written through.
  void replaceTarget() {
    ownSymlinks_.forget(target_.extractFilename);
    payload_.forgetDirectory();
  }

  void list() { files_.push_back(target_.trimmedName); }

  // What went before is reported first, and an earlier failure wins.
  Status drainThen(Status status) {
    TRY(writes_.drain());
    return status;
  }

  // The common case of a small file where nothing stood goes to the
  // helpers of writes_; nullopt when the member takes the ordinary way.
  std::optional<Status> queueNewFile(PackageReader& reader, const ArchiveMember& member) {
    if (member.typeFlag != typeflag::Regular || member.sparse || member.size < 0 ||
        static_cast<uint64_t>(member.size) > PayloadWrites::kMaxFileSize ||
        keep_.names(target_.trimmedName)) {
      return std::nullopt;
    }
    auto buffer = writes_.nextBuffer();
    if (!buffer)
      return fail(buffer.error());
    const std::string& path = target_.extractFilename;
    std::optional<Fd> fd = payload_.createNew(target_.rel, path);
    if (!fd)
      return std::nullopt;
    list();
    const auto size = static_cast<size_t>(member.size);
    if (auto read = reader.readDataInto(buffer->first(size)); !read) {
      fd->reset();
      Status reported = writes_.drain();
      if (reported)
        report(root_, "Creating File: ", path);
      (void)root_.unlinkEntry(target_.rel);
      return reported ? read : reported;
    }
    const mode_t mode = grantedMode(recordedModeOf(member), fd->get());
    writes_.submit(std::move(*fd), target_.rel, path, mode, size);
    return Status();
  }

  // An old file at the path is replaced only by a complete new one; on any
  // failure it stays as it was and the new one is discarded.
  Status extractRegular(PackageReader& reader, const ArchiveMember& member) {
    const std::string& path = target_.extractFilename;
    list();
    if (keep_.keeps(target_.trimmedName, root_, target_.rel)) {
      KeepRule::report(root_, path);
      return {};
    }
    return payload_.layDownFile(target_.rel, path, recordedModeOf(member),
                                [&](int fd) { return reader.copyDataTo(fd, path); });
  }

  Status collectHardLink(const ArchiveMember& member) {
    if (breaksFilesList(member.linkName)) {
      return fail("hard link target contains a line break: " + printableName(member.linkName) +
                  " (member " + printableName(member.name) + ")");
    }
    std::string linkTarget = cleanPath(withoutPayloadPrefix(member.linkName));
    std::string targetPath, targetRel;
    TRY(placeLinkTarget(root_, member.name, withoutPayloadPrefix(member.linkName), targetPath,
                        targetRel));
    TRY(checkLinkTarget(member.name, targetPath));
    redirect(targetRel);
    linkTargets_.insert(std::move(targetRel));
    const std::string& path = target_.extractFilename;
    report(root_, "Detected Hard Link: ", path, " -> ", targetPath);
    list();
    hardLinks_.add({path, target_.rel, std::move(linkTarget), std::string(member.name)});
    replaceTarget();
    return {};
  }

  Status extractSymlink(const ArchiveMember& member) {
    const std::string& path = target_.extractFilename;
    report(root_, "Creating Symlink: ", path, " -> ", member.linkName);
    list();
    replaceTarget();
    TRY(payload_.makeSymlink(std::string(member.linkName), target_.rel, path));
    ownSymlinks_.add(path);
    return {};
  }

  Status extractDirectory(const ArchiveMember& member) {
    list();
    if (plan_.replacesLink(plan_.pathIdOf(planned_))) {
      auto temp = payload_.replaceLinkByDirectory(target_.rel, target_.extractFilename,
                                                  recordedModeOf(member));
      if (!temp)
        return fail(temp.error());
      redirected_.emplace_back(target_.rel, std::move(*temp));
      return {};
    }
    return payload_.makeDirectory(target_.rel, target_.extractFilename, recordedModeOf(member));
  }

  // The links wait until the whole archive is read, so that a link may name
  // a target that comes later. Symbolic links laid down after a link member
  // was read are checked against here.
  Status makeHardLinks() {
    // Only the replacements that links are made to need finding by path: of
    // 20,000 staged files, an index of all would hold a megabyte.
    transaction_.expectLookupsOf(std::move(linkTargets_));
    for (const PendingHardLink& link : hardLinks_.inOrder()) {
      std::string targetPath, targetRel;
      TRY(placeLinkTarget(root_, link.memberName, link.target, targetPath, targetRel));
      TRY(checkDestination(link.memberName, link.path));
      TRY(checkLinkTarget(link.memberName, targetPath));
      redirect(targetRel);
      report(root_, "Creating Hard Link: ", link.path, " -> ", targetPath);
      TRY(payload_.makeHardLink(targetRel, targetPath, link.rel, link.path));
    }
    return {};
  }

  const PayloadPlan& plan_;
  size_t member_ = 0;   // the payload members met so far
  size_t planned_ = 0;  // the current one's number
  // Directories replacing links, and the temporary names they have until
  // the commit, relative to the root.
  std::vector<std::pair<std::string, std::string>> redirected_;
  const Root& root_;
  Transaction& transaction_;
  KeepRule keep_;
  Target target_;  // the current member's; its buffers are reused
  std::vector<std::string> files_;
  OwnSymlinks ownSymlinks_;
  PendingHardLinks hardLinks_;
  Transaction::PathSet linkTargets_;  // the links' targets, relative to the root
  PayloadFiles payload_;
  PayloadWrites writes_;  // last, so it goes first: nothing may wait on it after
};

Status runPreHook(const PackageInfo& pkgInfo, const std::string& filename, Database& database,
                  ScriptTableCache& scripts) {
  Operation operation = database.isInstalled(pkgInfo.Name) ? Operation::Update : Operation::Install;
  return ExecutePackageScripts(filename, database.root().text(), operation, false, scripts,
                               database.root().stopRequest());
}

// Checks every member, in the pass that reads the hooks. A conflict with
// other packages' files wins over a member the payload check refuses: it
// is what the user must see, and -f, which skips it, may not help the other.
Result<PayloadPlan> checkPayload(const PackageInfo& pkgInfo, const std::string& filename,
                                 Database& database, ScriptTableCache& scripts,
                                 bool checkConflicts) {
  PayloadCheck check(database.root(), &database, pkgInfo.Name);
  std::optional<FileConflictCheck> conflicts;
  if (checkConflicts)
    conflicts.emplace(database, pkgInfo.Name);
  bool refused = false;
  auto read = scripts.get(filename, [&](const ArchiveMember& member) {
    if (conflicts)
      conflicts->see(member);
    auto seen = check.see(member);
    refused = !seen;
    return seen;
  });
  if (read) {
    if (auto finished = check.finish(); !finished) {
      refused = true;
      read = fail(finished.error());
    }
  }
  if (conflicts && (read || refused)) {
    TRY(conflicts->run());
  }
  if (!read)
    return fail(read.error());
  return check.takePlan();
}

// On the running system, every entry the plan may make is named in the
// journal, and the names are on disk, before the first entry is made: one
// sync for the whole payload instead of one for each entry (see
// Journal::mayMakeAny). Other roots are left to their owner's sync.
Status journalMadePaths(const PayloadPlan& plan, Transaction& transaction) {
  if (plan.paths() == 0 || !transaction.root().isLive())
    return {};
  return transaction.intendToMake([&plan](Journal& journal) {
    plan.forEachMadePath(
        [&journal](char kind, std::string_view rel) { journal.mayMakeAny(kind, rel); });
  });
}

}  // namespace

Result<std::vector<std::string>> extractPackage(const PackageInfo& pkgInfo,
                                                const std::string& filename,
                                                const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  ScriptTableCache scripts;
  Transaction transaction(root);
  auto files = extractPackage(pkgInfo, filename, database, transaction, scripts, false);
  if (!files)
    return files;
  TRY(transaction.commitUnrecorded());
  return files;
}

Result<std::vector<std::string>> extractPackage(const PackageInfo& pkgInfo,
                                                const std::string& filename, Database& database,
                                                Transaction& transaction, ScriptTableCache& scripts,
                                                bool checkConflicts) {
  auto plan = checkPayload(pkgInfo, filename, database, scripts, checkConflicts);
  if (!plan)
    return fail(plan.error());
  TRY(runPreHook(pkgInfo, filename, database, scripts));
  TRY(journalMadePaths(*plan, transaction));
  auto reader = scripts.openPayload(filename);
  if (!reader)
    return fail(reader.error());
  Extraction extraction(pkgInfo, *plan, transaction);
  extraction.expectMembers(scripts.memberCount(filename));
  TRY(extraction.run(*reader));
  (void)reader->close();
  return extraction.takeFiles();
}

}  // namespace jux
