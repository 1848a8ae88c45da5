#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/install/extract_links.h"
#include "jux_utils/package_utils/install/payload_plan.h"
#include "jux_utils/package_utils/root/payload_database.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux {

// Plans the tree of a binary package's payload (see PayloadPlan) and looks
// at every member before anything changes, in the pass that reads the
// archive for its hooks anyway, so that what the extraction could only find
// half way stops the install while the root is untouched and before any hook
// has run:
//  - a kind of member the extraction cannot lay down;
//  - a name it must refuse (see placeMember) or a hard-link target it must
//    refuse, or one that names nothing in the package or the root, or a
//    directory;
//  - a path through a symbolic link the package itself lays down;
//  - a member or a hard-link target that resolves to the package database
//    or below it, through whatever links stand in the root;
//  - a member whose directory is neither a directory of the plan nor a
//    directory in the root;
//  - a member that would turn a directory of the plan, with entries planned
//    below it, into something else;
//  - a directory member where something stands that is not a directory,
//    unless it is a link the package's old version listed (it is replaced),
//    or a link that leads nowhere inside the root but into the database;
//  - a sparse member whose map has too many parts, or whose size is more
//    than the root's file system has free (the archive reader refuses a map
//    that reaches past the size).
class PayloadCheck {
 public:
  // With the database and the package's name, a link the package's old
  // version listed where the new one lists a directory is replaced by it.
  explicit PayloadCheck(const Root& root, Database* records = nullptr, std::string package = {})
      : root_(root), records_(records), package_(std::move(package)), database_(root) {}

  // Each member, in archive order.
  Status see(const ArchiveMember& member);
  // After the last member.
  Status finish();

  // The plan, once finish() has accepted it.
  PayloadPlan takePlan() {
    plan_.settle();
    return std::move(plan_);
  }

 private:
  struct HardLink {
    std::string memberName;
    std::string path;        // the link's message path
    std::string rel;         // and its relative path
    std::string targetPath;  // the target's message path
    std::string targetRel;   // and its relative path
  };

  Status checkKind(const ArchiveMember& member) const;
  Status checkParent(std::string_view memberName, const std::string& rel);
  Status checkOwnLinks(std::string_view what, const std::string& path) const;
  Status checkHardLink(const HardLink& link);
  Status checkDirectoryPlace();
  void noteLinkInTheWay();
  Status checkSparseMap(const ArchiveMember& member) const;
  Status planMember(const ArchiveMember& member);
  Status checkDatabase(std::string_view what, std::string_view memberName, const std::string& rel);
  void reachDirectory(std::string_view placeDir);
  Status noteHardLink(const ArchiveMember& member);
  uint64_t freeSpace() const;

  void planLinkReplacements();
  bool leadsToPlannedEntries(uint32_t link) const;

  const Root& root_;
  Database* records_;
  std::string package_;
  std::vector<uint32_t> overLinks_;  // directories of the plan where links stand
  std::string_view memberName_;      // the current member's name, as stored
  std::string path_;                 // its message path
  std::string rel_;                  // and its relative path
  PayloadPlan plan_;
  PayloadDatabase database_;
  // The directory of the last place looked for in the database: the deepest
  // one of its path that exists in the root, and the rest of the path.
  struct Reached {
    bool known = false;
    std::string dir;     // the place's directory as the plan names it
    bool found = false;  // false: nothing on the way could be opened
    PayloadDatabase::Directory place;
    std::string rest;
  } reached_;
  std::string knownDirectory_;  // the last parent found to be a directory
  std::vector<HardLink> hardLinks_;
  mutable std::optional<uint64_t> freeSpace_;
  OwnSymlinks ownSymlinks_;  // as the extraction will track them
};

}  // namespace jux
