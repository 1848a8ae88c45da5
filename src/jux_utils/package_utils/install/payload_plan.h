#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace jux {

// The tree one package's payload lays down, made by the pass that checks
// the archive (PayloadCheck) and followed by the extraction: each cleaned
// path the payload names, the kind of entry it ends up as, and which of the
// members naming it make it.
//
// A path named again by a member of another kind is decided here, once: the
// later member makes it, and the earlier ones of the other kind are neither
// laid down nor listed (a directory member x/ followed by a file member x
// is a file). Members named again with the same kind all stay, as they
// always have: the later one replaces what the earlier one made.
//
// Payload members are counted in archive order, from 0, skipping what is
// not under files/ (and files/ itself); the extraction counts the same way.
// Paths are held as texts in one buffer, with an open-addressing index.
class PayloadPlan {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Adds the next payload member, of a tar type flag, at a relative path.
  // Its path's id; previous is set to the kind the path had before it (0
  // when it is new). A member of another kind than the path had makes the
  // members before it at the path give way. kNone when the plan is full (4
  // GiB of names).
  uint32_t add(std::string_view rel, char typeFlag, char& previous);

  // Once every member is planned: gives back the room grown into, for the
  // plan is held through the extraction.
  void settle();

  // The id of a planned path, or kNone.
  uint32_t find(std::string_view rel) const;
  // The type flag of the member that makes the path.
  char kindOf(uint32_t path) const { return paths_[path].kind; }
  // Whether a member below the path has been planned.
  bool hasEntriesBelow(uint32_t path) const { return paths_[path].entriesBelow; }
  void noteEntryBelow(uint32_t path) { paths_[path].entriesBelow = true; }
  // A directory of the plan where a link stands that the package's old
  // version listed: the directory takes the link's place.
  bool replacesLink(uint32_t path) const { return paths_[path].replacesLink; }
  void replaceLink(uint32_t path) { paths_[path].replacesLink = true; }
  // A directory of the plan that already stands in the root (or a link to
  // one): the extraction makes nothing there.
  bool directoryStands(uint32_t path) const { return paths_[path].directoryStands; }
  void noteDirectoryStands(uint32_t path) { paths_[path].directoryStands = true; }

  // Each path where the extraction may make an entry, in the order planned,
  // with the type flag of what it makes: all but the directories that stand
  // already and what lies below a directory that takes a link's place (made
  // below its temporary name, beside the link, which the path still names).
  void forEachMadePath(const std::function<void(char kind, std::string_view rel)>& visit) const;

  // Every planned path, by id from 0.
  size_t paths() const { return paths_.size(); }
  std::string_view textOf(uint32_t path) const { return text(path); }

  // For the extraction: how many payload members were planned, whether
  // the one of that number is laid down, and its path.
  size_t members() const { return members_.size(); }
  bool laysDown(size_t member) const { return members_[member].laidDown; }
  std::string_view pathOf(size_t member) const { return text(members_[member].path); }
  uint32_t pathIdOf(size_t member) const { return members_[member].path; }
  char kindOfMember(size_t member) const { return members_[member].kind; }

 private:
  struct Path {
    uint32_t at = 0;  // in text_
    uint32_t size = 0;
    uint32_t lastMember = kNone;
    char kind = 0;
    bool entriesBelow = false;
    bool replacesLink = false;
    bool directoryStands = false;
  };
  struct Member {
    uint32_t path = 0;
    uint32_t previousAtPath = kNone;
    char kind = 0;
    bool laidDown = true;
  };

  std::string_view text(uint32_t path) const {
    return std::string_view(text_).substr(paths_[path].at, paths_[path].size);
  }
  size_t slotOf(std::string_view rel) const;
  void grow();
  void dropMembersOf(uint32_t path);

  std::string text_;
  std::vector<Path> paths_;
  std::vector<Member> members_;
  std::vector<uint32_t> slots_;  // path id + 1; 0 is empty
};

}  // namespace jux
