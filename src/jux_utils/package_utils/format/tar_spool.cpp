/*
 * Collects a byte stream in an unnamed temporary file, as long as disk space allows. Running over
 * the limit or failing to write is not reported as an error: the spool abandons itself, and later
 * appends do nothing.
 */
#include "jux_utils/package_utils/format/tar_spool.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace jux {

std::optional<TarSpool> TarSpool::create(int dirFd) {
  Fd file(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file)
    return std::nullopt;
  struct statvfs space {};
  if (::fstatvfs(file.get(), &space) != 0)
    return std::nullopt;
  // f_bavail counts units of f_frsize: 1000 units of 4096 bytes give a limit of 2048000.
  const uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  return TarSpool(std::move(file), available / 2);
}

void TarSpool::append(std::span<const char> bytes) {
  if (abandoned_)
    return;
  if (size_ + bytes.size() > limit_) {
    abandon();
    return;
  }
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A short write advances size_ by what was written, and the loop continues from there.
    const ssize_t written = ::pwrite(file_.get(), data, left, static_cast<off_t>(size_));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      abandon();
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
    size_ += static_cast<uint64_t>(written);
  }
}

bool TarSpool::leavesRoomForPayload(size_t members) const {
  struct statvfs space {};
  if (abandoned_ || ::fstatvfs(file_.get(), &space) != 0)
    return false;
  const uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  // Allows one extra block per member: 10000 spooled bytes and 3 members at 4096 need 22288.
  return available >= size_ + static_cast<uint64_t>(members) * space.f_bsize;
}

// Hands the space back at once: the package's own files need it more.
// Should the truncation fail, closing the file's last descriptor frees the
// space all the same.
void TarSpool::abandon() {
  abandoned_ = true;
  [[maybe_unused]] const int truncated = ::ftruncate(file_.get(), 0);
  file_.reset();
}

}  // namespace jux
