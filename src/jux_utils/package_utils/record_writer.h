#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database.h"

namespace jux {

// What an installed package's record holds.
struct PackageRecord {
  std::vector<std::string> files;         // written one per line, in this order
  std::string info;                       // the archive's pkg.info, byte for byte
  std::optional<std::string> postRemove;  // the archive's post_remove.sh, when it has one
};

// Writes the record of the package into <root>/var/lib/jux/installed/<name>,
// replacing any previous record in one step: the new record is written and
// synced in a scratch directory and then exchanged with the old one, so a
// failure at any point leaves either the old record or the new one whole,
// and no scratch directory behind. The scratch lies beside installed/, or
// inside it when installed/ is a mount of its own, so that the exchange
// never crosses file systems. Scratch directories that runs killed midway
// left are cleared on the way. The name must be a valid record name.
Status writePackageRecord(Database& database, const std::string& name, const PackageRecord& record);
// The same for a root given as text.
Status writePackageRecord(const std::string& rootDir, const std::string& name,
                          const PackageRecord& record);

}  // namespace jux
