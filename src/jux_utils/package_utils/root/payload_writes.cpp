#include "jux_utils/package_utils/root/payload_writes.h"

#include "jux_utils/sys/helper_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

PayloadWrites::~PayloadWrites() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& helper : helpers_)
    helper.join();
  // Left over only after a failure: these files come after it.
  for (; reported_ < submitted_; ++reported_) {
    Slot& slot = slotOf(reported_);
    slot.fd.reset();
    (void)root_.unlinkEntry(slot.rel);
  }
}

Result<std::span<char>> PayloadWrites::nextBuffer() {
  if (submitted_ - reported_ == kSlots) {
    TRY(reportOldest());
  }
  Slot& slot = slotOf(submitted_);
  if (!slot.data)
    slot.data = std::make_unique_for_overwrite<char[]>(kMaxFileSize);
  return std::span<char>(slot.data.get(), kMaxFileSize);
}

void PayloadWrites::submit(Fd fd, const std::string& rel, const std::string& path, mode_t mode,
                           size_t size) {
  Slot& slot = slotOf(submitted_);
  slot.fd = std::move(fd);
  slot.rel.assign(rel);
  slot.path.assign(path);
  slot.mode = mode;
  slot.size = size;
  slot.done = false;
  std::lock_guard lock(mutex_);
  ++submitted_;
  // Waking a helper costs about as much as writing a small file: helpers
  // are woken for a batch at a time, and started while batches wait.
  if (submitted_ - taken_ < kBatch)
    return;
  if (idleHelpers_ > 0)
    work_.notify_one();
  else
    startHelper();
}

// Called with the lock held.
void PayloadWrites::startHelper() {
  if (helpers_.size() >= kMaxHelpers)
    return;
  try {
    helpers_.push_back(startHelperThread([this] { serve(); }));
  } catch (const std::system_error&) {
    // Without a helper the files wait for reportOldest(), which writes them.
  }
}

Status PayloadWrites::drain() {
  while (reported_ < submitted_) {
    TRY(reportOldest());
  }
  return {};
}

Status PayloadWrites::reportOldest() {
  Slot& slot = slotOf(reported_);
  {
    std::unique_lock lock(mutex_);
    if (taken_ == reported_) {
      // Not started: cheaper to write it here than to wake a helper for it.
      ++taken_;
      lock.unlock();
      slot.result = write(slot);
      lock.lock();
      slot.done = true;
    }
    ++reporterWaiting_;
    done_.wait(lock, [&] { return slot.done; });
    --reporterWaiting_;
  }
  report(root_, "Creating File: ", slot.path);
  ++reported_;
  if (!slot.result) {
    // Removed like any file that could not be completed; the destructor
    // removes the ones queued after it.
    (void)root_.unlinkEntry(slot.rel);
    return slot.result;
  }
  return {};
}

// Takes a batch of consecutive files, writes them and marks them done.
void PayloadWrites::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idleHelpers_;
    work_.wait(lock, [this] { return stopping_ || submitted_ - taken_ >= kBatch; });
    --idleHelpers_;
    if (taken_ == submitted_)
      return;
    const uint64_t first = taken_;
    const uint64_t end = std::min<uint64_t>(submitted_, first + kBatch);
    taken_ = end;
    lock.unlock();
    for (uint64_t sequence = first; sequence < end; ++sequence) {
      Slot& slot = slotOf(sequence);
      slot.result = write(slot);
      lock.lock();
      slot.done = true;
      if (reporterWaiting_ > 0)
        done_.notify_all();
      lock.unlock();
    }
    lock.lock();
  }
}

// fchmod, unlike the create, is not subject to the umask.
Status PayloadWrites::write(Slot& slot) {
  if (auto written =
          writeAll(slot.fd.get(), std::string_view(slot.data.get(), slot.size), slot.path);
      !written) {
    slot.fd.reset();
    return written;
  }
  if (::fchmod(slot.fd.get(), slot.mode) != 0) {
    Status failed = fail(systemError("chmod", slot.path));
    slot.fd.reset();
    return failed;
  }
  if (slot.fd.close() != 0)
    return fail(systemError("close", slot.path));
  return {};
}

}  // namespace jux
