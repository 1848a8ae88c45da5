#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/gzip_stream.h"
#include "jux_utils/sys/page_buffer.h"

namespace jux {

// Inflates a gzip stream on a helper thread a few blocks ahead of its
// reader. A full pass over a package (reading it for its hooks while
// spooling the tar stream) spends its time half in the inflater and half in
// parsing and spooling what comes out; the two now overlap. Blocks, the end
// and errors reach the reader in the stream's order, exactly as
// GzipStream::read() hands them out.
//
// One helper runs one loop for the life of the stream, a fixed ring of
// three blocks ahead: a producer, not a set of jobs, so it has a thread of
// its own rather than a place in a worker pool (BackgroundCloser's serves
// independent closes in any order).
class InflateAhead {
 public:
  explicit InflateAhead(GzipStream gzip);
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;
  // Stops the helper; the stream is left where it was.
  ~InflateAhead();

  // As GzipStream::read(): the next block, valid until the next call.
  Result<std::span<const char>> read();
  // As GzipStream::finish(): the rest is inflated and its trailers checked.
  Status finish();
  // As GzipStream::closeFile().
  Status closeFile();

 private:
  static constexpr size_t kSlots = 3;  // one read, one ready, one being filled

  struct Slot {
    std::optional<PageBuffer> data;
    size_t size = 0;
    std::optional<Error> error;
    bool ready = false;
  };

  void produce();
  void stopHelper();

  GzipStream gzip_;
  std::array<Slot, kSlots> slots_;
  size_t readCount_ = 0;          // blocks handed to the reader
  size_t filledCount_ = 0;        // blocks the helper has finished
  bool lastHandedOut_ = false;    // the end or an error reached the reader
  std::optional<Error> failure_;  // the error, which every later read repeats
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread helper_;
};

}  // namespace jux
