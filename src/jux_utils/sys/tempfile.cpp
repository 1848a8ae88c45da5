#include "jux_utils/sys/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// Enough attempts that only a directory flooded with our own names exhausts them.
constexpr int kMaxAttempts = 10000;

uint32_t randomNumber() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  // Without an entropy source the name only has to differ between attempts.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(::getpid()) ^
         static_cast<uint32_t>(now.tv_sec);
}

}  // namespace

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir)
    return dir;
  return "/tmp";
}

Result<TempFile> createTempFile(const std::string& directory, const std::string& prefix) {
  std::string path;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path = joinPath(directory, prefix + std::to_string(randomNumber()));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      return TempFile{std::move(path), Fd(fd)};
    if (errno != EEXIST)
      return fail(systemError("open", path));
  }
  return fail(systemError("open", path, EEXIST));
}

}  // namespace jux
