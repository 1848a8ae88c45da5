/*
 * Builds the plan one member at a time: add appends a new path's text to one buffer, files its id
 * in a hash index, and chains the member to the one before it at the same path. A change of kind
 * walks that chain back and marks earlier members as not laid down. Ids are positions in paths_
 * and stay valid as the index grows, while a view of a text may dangle after the next add or
 * settle.
 */
#include "jux_utils/package_utils/install/payload_plan.h"

#include <functional>

#include "jux_utils/package_utils/format/archive_reader.h"

namespace jux {

namespace {

size_t hashOf(std::string_view rel) {
  return std::hash<std::string_view>()(rel);
}

}  // namespace

// Ends only because the table keeps an empty slot; the mask needs a size that is a power of two.
size_t PayloadPlan::slotOf(std::string_view rel) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hashOf(rel) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = slots_[slot];
    if (entry == 0 || text(entry - 1) == rel)
      return slot;
  }
}

uint32_t PayloadPlan::find(std::string_view rel) const {
  if (slots_.empty())
    return kNone;
  const uint32_t entry = slots_[slotOf(rel)];
  return entry == 0 ? kNone : entry - 1;
}

// Kept at most half full, so that a lookup meets few other paths.
void PayloadPlan::grow() {
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  for (uint32_t path = 0; path < paths_.size(); ++path)
    slots_[slotOf(text(path))] = path + 1;
}

uint32_t PayloadPlan::add(std::string_view rel, char typeFlag, char& previous) {
  // Texts and members are counted in 32 bits.
  if (text_.size() + rel.size() >= kNone || members_.size() + 1 >= kNone)
    return kNone;
  // With 512 paths in 1024 slots the next add doubles the table, even when it repeats a path.
  if ((paths_.size() + 1) * 2 > slots_.size())
    grow();
  // Looked up after grow, which files the ids anew and would leave an earlier slot stale.
  const size_t slot = slotOf(rel);
  uint32_t path = slots_[slot];
  if (path == 0) {
    paths_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rel.size())});
    text_.append(rel);
    path = static_cast<uint32_t>(paths_.size());
    slots_[slot] = path;
  }
  --path;
  Path& planned = paths_[path];
  previous = planned.kind;
  if (previous != 0 && previous != typeFlag)
    dropMembersOf(path);
  members_.push_back({path, planned.lastMember, typeFlag, true});
  planned.lastMember = static_cast<uint32_t>(members_.size() - 1);
  planned.kind = typeFlag;
  return path;
}

void PayloadPlan::forEachMadePath(
    const std::function<void(char kind, std::string_view rel)>& visit) const {
  std::vector<std::string_view> linksReplaced;
  for (const Path& path : paths_) {
    if (path.replacesLink)
      linksReplaced.push_back(std::string_view(text_).substr(path.at, path.size));
  }
  auto belowAReplacedLink = [&](std::string_view rel) {
    for (std::string_view dir : linksReplaced) {
      // The slash keeps a/bc from counting as below a/b.
      if (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/')
        return true;
    }
    return false;
  };
  for (uint32_t id = 0; id < paths_.size(); ++id) {
    const Path& path = paths_[id];
    if (path.kind == 0 ||
        (path.kind == typeflag::Directory && path.directoryStands && !path.replacesLink))
      continue;
    const std::string_view rel = text(id);
    if (!linksReplaced.empty() && belowAReplacedLink(rel))
      continue;
    visit(path.kind, rel);
  }
}

void PayloadPlan::settle() {
  text_.shrink_to_fit();
  paths_.shrink_to_fit();
  members_.shrink_to_fit();
}

// The members that made the path so far, all of one kind, give way.
void PayloadPlan::dropMembersOf(uint32_t path) {
  // Stops at a member already dropped, since those before it went then: with file, directory, file
  // at one path, the third drops only the second.
  for (uint32_t member = paths_[path].lastMember; member != kNone && members_[member].laidDown;
       member = members_[member].previousAtPath)
    members_[member].laidDown = false;
}

}  // namespace jux
