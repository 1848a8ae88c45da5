/*
 * Builds and parses scratch names made of a prefix and a decimal pid, with 0 meaning no match.
 */
#include "jux_utils/package_utils/database/record_scratch.h"

#include <charconv>

namespace jux {

pid_t recordScratchOwner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix))
    return 0;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The number must fill the whole rest: "12x" gives 0, as do an empty rest, an overflow and "-5".
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0)
    return 0;
  return pid;
}

bool isRecordScratchName(std::string_view name) {
  return recordScratchOwner(name, kFreshRecordPrefix) != 0 ||
         recordScratchOwner(name, kAsideRecordPrefix) != 0;
}

std::string recordScratchName(std::string_view prefix, pid_t pid) {
  return std::string(prefix) + std::to_string(pid);
}

}  // namespace jux
