#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// Writes small new payload files on helper threads while the extraction
// goes on with the next members. Creating a file's name stays with the
// extraction, in archive order; a helper writes the data, sets the mode and
// closes the file, which is about half of what a small file costs.
//
// What the user sees is what writing each file before the next would show:
// each file's "Creating File: " line is printed only once the file is whole,
// in archive order. When a file fails, its line and then its error come
// last; the files queued after it are removed again and never reported, so
// the root holds what it would have held had the run stopped at that file.
// Anything other than queueing a new file must drain() first.
//
// It keeps threads of its own rather than handing jobs to a pool such as
// BackgroundCloser's: its work is a ring of slots whose results are read
// back in submission order, the helpers take runs of slots under one lock
// (a lock round trip per file would cost more than the write of a small
// file saves), and the buffers are reused in place. A pool's queue of
// independent jobs has none of that.
class PayloadWrites {
 public:
  static constexpr size_t kMaxFileSize = 32 * 1024;

  explicit PayloadWrites(const Root& root) : root_(root) {}
  PayloadWrites(const PayloadWrites&) = delete;
  PayloadWrites& operator=(const PayloadWrites&) = delete;
  // Waits for the helpers; files queued but never reported are removed.
  ~PayloadWrites();

  // Room for the next file's data (kMaxFileSize bytes). Reports the files
  // finished so far and fails with the first error among them.
  Result<std::span<char>> nextBuffer();
  // Queues the file whose data nextBuffer() now holds: fd is a file just
  // created where nothing stood at rel (relative to the root; path is its
  // message text), size its length.
  void submit(Fd fd, const std::string& rel, const std::string& path, mode_t mode, size_t size);
  // Reports every queued file, or stops at the first that failed.
  Status drain();

 private:
  static constexpr size_t kSlots = 32;
  static constexpr unsigned kMaxHelpers = 4;
  static constexpr uint64_t kBatch = 8;

  struct Slot {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    Fd fd;
    std::string rel;
    std::string path;
    mode_t mode = 0;
    bool done = false;
    Status result;
  };

  Slot& slotOf(uint64_t sequence) { return slots_[sequence % kSlots]; }
  Status reportOldest();
  void startHelper();
  void serve();
  static Status write(Slot& slot);

  const Root& root_;  // where a file that cannot be completed is removed
  std::array<Slot, kSlots> slots_;
  uint64_t reported_ = 0;   // every file before this one is reported
  uint64_t submitted_ = 0;  // files queued so far
  uint64_t taken_ = 0;      // files a helper has started on
  std::mutex mutex_;
  std::condition_variable work_;  // a file waits for a helper, or stopping_
  std::condition_variable done_;  // a helper finished a file
  bool stopping_ = false;
  unsigned idleHelpers_ = 0;
  unsigned reporterWaiting_ = 0;
  std::vector<std::thread> helpers_;
};

}  // namespace jux
