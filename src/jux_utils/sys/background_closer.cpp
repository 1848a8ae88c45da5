/*
 * Passes descriptors from close() through a bounded queue to helper threads running serve(). One
 * mutex guards the queue and the stop flag; ready_ wakes helpers, room_ wakes callers waiting for
 * space.
 */
#include "jux_utils/sys/background_closer.h"

#include "jux_utils/sys/helper_thread.h"

#include <unistd.h>

#include <system_error>

namespace jux {

BackgroundCloser::BackgroundCloser(unsigned helpers) : helpers_(helpers) {}

BackgroundCloser::~BackgroundCloser() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_)
    thread.join();
  // Only left over when no helper could be started.
  for (int fd : queue_)
    ::close(fd);
}

void BackgroundCloser::close(Fd fd) {
  if (!fd)
    return;
  std::unique_lock lock(mutex_);
  // Each call adds one helper until the limit, so a few descriptors start only a few threads.
  if (threads_.size() < helpers_) {
    try {
      threads_.push_back(startHelperThread([this] { serve(); }));
    } catch (const std::system_error&) {
      // No thread to be had: what is running serves, or the caller closes.
      if (threads_.empty()) {
        lock.unlock();
        fd.reset();
        return;
      }
    }
  }
  room_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
  queue_.push_back(fd.release());
  lock.unlock();
  ready_.notify_one();
}

void BackgroundCloser::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end a helper: it leaves only once the queue is drained.
    if (queue_.empty())
      return;
    const int fd = queue_.front();
    queue_.pop_front();
    // Closing happens without the lock, or the helpers would wait for each other.
    lock.unlock();
    room_.notify_one();
    ::close(fd);
    lock.lock();
  }
}

}  // namespace jux
