#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/root/transaction.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// What an installed package's record holds.
struct PackageRecord {
  std::vector<std::string> files;         // written one per line, in this order
  std::string info;                       // the archive's pkg.info, byte for byte
  std::optional<std::string> postRemove;  // the archive's post_remove.sh, when it has one
};

struct Place;
class ScratchDir;

// A new record, complete in its scratch directory, not yet in place. The
// scratch is journaled by the transaction before it is made, and a run that
// fails or is killed before the record is in place has it removed by the
// transaction's way back, which also puts the old record back. Its files are
// not synced one by one: on the running system the caller's syncfs of the
// database's file system (or sync()) makes them durable before anything
// names them; other roots are never synced, like their payload.
class StagedRecord {
 public:
  static Result<StagedRecord> write(Database& database, const std::string& name,
                                    const PackageRecord& record, Transaction& transaction);
  StagedRecord(StagedRecord&&) noexcept;
  StagedRecord& operator=(StagedRecord&&) = delete;
  ~StagedRecord();

  // The scratch directory's identity, by which a recovery knows it.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // Makes the staged record durable with one syncfs of its file system, on
  // the running system only; for callers that sync nothing else.
  Status sync() const;
  // Replaces the package's record with this one in one step (where the file
  // system cannot exchange, the old one is renamed to its aside name first);
  // on the running system the exchange is synced before it counts as done.
  // A failure leaves both records where they are, for the way back.
  Status putInPlace();
  // The record is in place and the run complete: the old record goes.
  void removeReplaced();

 private:
  StagedRecord(Fd stageFd, std::string stagePath, int installedFd, std::string installedPath,
               std::string name);

  Fd stageFd_;
  std::unique_ptr<Place> stage_;
  std::unique_ptr<Place> installed_;
  std::string name_;
  std::unique_ptr<ScratchDir> fresh_;
  std::unique_ptr<ScratchDir> aside_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool live_ = false;
};

// Writes the record of the package into <root>/var/lib/jux/installed/<name>,
// replacing any previous record in one step, as a transaction of its own:
// the new record is written in a scratch directory (and synced, on the
// running system) and then exchanged with the old one, so a failure or a
// kill at any point leaves either the old record or the new one whole, and
// no scratch directory behind once the way back has run. The scratch lies
// beside installed/, or inside it when installed/ is a mount of its own, so
// that the exchange never crosses file systems. The name must be a valid
// record name.
Status writePackageRecord(Database& database, const std::string& name, const PackageRecord& record);
// The same for a root given as text.
Status writePackageRecord(const std::string& rootDir, const std::string& name,
                          const PackageRecord& record);

}  // namespace jux
