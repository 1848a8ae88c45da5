#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "jux_utils/sys/fd.h"

namespace jux {

// Closes descriptors on helper threads. A file that loses its last name is
// only freed when its last descriptor closes, and freeing can be slow: on a
// file system mounted with online discard the kernel waits for the device
// once per freed file. Holding a descriptor of a file while it is unlinked
// or renamed over and handing it here moves that wait off the thread that
// goes on with the next file, and several helpers overlap their waits.
//
// The file system's namespace changes stay where they were made, in order;
// only the release of storage that no name refers to any more is deferred.
// The destructor waits until every descriptor is closed, so the space is
// free again when the owner's work is done.
class BackgroundCloser {
 public:
  explicit BackgroundCloser(unsigned helpers = kDefaultHelpers);
  BackgroundCloser(const BackgroundCloser&) = delete;
  BackgroundCloser& operator=(const BackgroundCloser&) = delete;
  ~BackgroundCloser();

  // Takes the descriptor over. The helpers start on first use; when the
  // queue is full the caller waits for room, so the process never holds
  // more than a bounded number of descriptors.
  void close(Fd fd);

 private:
  // Measured on a discard-mounted ext4: eight overlap the device waits well;
  // more gain little. They sleep in the kernel, so cores do not limit them.
  static constexpr unsigned kDefaultHelpers = 8;
  static constexpr size_t kMaxQueued = 256;

  void serve();

  const unsigned helpers_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a descriptor waits, or stopping_
  std::condition_variable room_;   // the queue shrank
  std::deque<int> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A regular file with a single name and storage of its own: when that name
// goes, freeing it is work worth handing to a BackgroundCloser.
inline bool freesStorageWithLastName(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_blocks > 0;
}

}  // namespace jux
