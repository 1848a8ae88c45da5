#include "jux_utils/package_utils/format/inflate_ahead.h"

#include "jux_utils/sys/helper_thread.h"

#include <system_error>
#include <utility>

namespace jux {

InflateAhead::InflateAhead(GzipStream gzip) : gzip_(std::move(gzip)) {
  for (Slot& slot : slots_)
    slot.data.emplace(GzipStream::kBlockSize);
  try {
    helper_ = startHelperThread([this] { produce(); });
  } catch (const std::system_error&) {
    // No helper: read() inflates on the reader's thread.
  }
}

InflateAhead::~InflateAhead() {
  stopHelper();
}

void InflateAhead::stopHelper() {
  if (!helper_.joinable())
    return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

// Fills slot after slot while the reader has not caught up; a block stays
// in its slot until the reader asks for the one after it.
void InflateAhead::produce() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The reader holds the slot of block readCount_ - 1 until its next read.
    changed_.wait(lock, [this] { return stopping_ || filledCount_ + 1 < readCount_ + kSlots; });
    if (stopping_)
      return;
    Slot& slot = slots_[filledCount_ % kSlots];
    lock.unlock();
    auto got = gzip_.readInto(std::span<char>(slot.data->data(), GzipStream::kBlockSize));
    lock.lock();
    slot.size = got ? *got : 0;
    slot.error = got ? std::nullopt : std::optional<Error>(got.error());
    slot.ready = true;
    ++filledCount_;
    changed_.notify_all();
    if (!got || *got == 0)
      return;
  }
}

Result<std::span<const char>> InflateAhead::read() {
  if (!helper_.joinable())
    return gzip_.read();
  if (lastHandedOut_) {
    if (failure_)
      return fail(*failure_);
    return std::span<const char>();
  }
  std::unique_lock lock(mutex_);
  if (readCount_ > 0)
    slots_[(readCount_ - 1) % kSlots].ready = false;
  Slot& slot = slots_[readCount_ % kSlots];
  changed_.wait(lock, [&] { return slot.ready; });
  ++readCount_;
  lock.unlock();
  changed_.notify_all();
  if (slot.error) {
    lastHandedOut_ = true;
    failure_ = slot.error;
    return fail(*slot.error);
  }
  if (slot.size == 0)
    lastHandedOut_ = true;
  return std::span<const char>(slot.data->data(), slot.size);
}

Status InflateAhead::finish() {
  for (;;) {
    auto block = read();
    if (!block)
      return fail(block.error());
    if (block->empty())
      break;
  }
  stopHelper();
  return gzip_.finish();
}

Status InflateAhead::closeFile() {
  stopHelper();
  return gzip_.closeFile();
}

}  // namespace jux
