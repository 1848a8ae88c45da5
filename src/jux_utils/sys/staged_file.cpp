#include "jux_utils/sys/staged_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

constexpr std::string_view kPrefix = ".jux-";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// O_EXCL refuses a name that already exists, even as a dangling link, so no existing file is
// opened or truncated.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t kOwnerOnly = 0600;

uint64_t seed() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
    return value;
  // Without an entropy source the names only have to differ from each other.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 32) ^
         static_cast<uint64_t>(::getpid());
}

// splitmix64: cheap, and successive states give unrelated outputs.
uint64_t mix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

TempNames::TempNames() : state_(seed()) {}

TempNames::TempNames(std::string_view tag)
    : state_(seed()), tag_(tag.substr(0, std::min(tag.size(), kTagLength))) {}

std::string TempNames::newTag() {
  uint64_t state = seed();
  uint64_t bits = mix(state);
  std::string tag(kTagLength, ' ');
  for (char& c : tag) {
    c = kAlphabet[bits % kAlphabet.size()];
    bits /= kAlphabet.size();
  }
  return tag;
}

void TempNames::next(Name& name) {
  uint64_t bits = mix(state_);
  size_t at = kPrefix.copy(name.data(), kPrefix.size());
  at += tag_.copy(name.data() + at, tag_.size());
  for (; at < kLength; ++at) {
    name[at] = kAlphabet[bits % kAlphabet.size()];
    bits /= kAlphabet.size();
  }
  name[kLength] = '\0';
}

StagedFile::StagedFile(int dirFd, Fd fd, const std::string& path, size_t nameAt)
    : dirFd_(dirFd), fd_(std::move(fd)), path_(&path), nameAt_(nameAt) {}

// The source stops being pending, or its destructor would unlink the file this object now holds.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dirFd_(other.dirFd_),
      fd_(std::move(other.fd_)),
      path_(other.path_),
      nameAt_(other.nameAt_),
      tempName_(other.tempName_),
      pending_(std::exchange(other.pending_, false)) {}

StagedFile::~StagedFile() {
  fd_.reset();
  if (pending_)
    (void)::unlinkat(dirFd_, currentName(), 0);
}

const char* StagedFile::currentName() const {
  return tempName_[0] != '\0' ? tempName_.data() : path_->c_str() + nameAt_;
}

Result<StagedFile> StagedFile::createInPlace(int dirFd, const std::string& path, size_t nameAt) {
  int fd = ::openat(dirFd, path.c_str() + nameAt, kCreateFlags, kOwnerOnly);
  if (fd < 0)
    return fail(systemError("open", path));
  return StagedFile(dirFd, Fd(fd), path, nameAt);
}

Result<StagedFile> StagedFile::createBeside(int dirFd, const TempNames::Name& tempName,
                                            const std::string& path, size_t nameAt) {
  int fd = ::openat(dirFd, tempName.data(), kCreateFlags, kOwnerOnly);
  if (fd < 0)
    return fail(systemError("open", path));
  StagedFile file(dirFd, Fd(fd), path, nameAt);
  // Until this is set, currentName gives the final name, and a cleanup would unlink the wrong
  // file.
  file.tempName_ = tempName;
  return file;
}

Status StagedFile::close() {
  // A failed close leaves the file pending, so the destructor still removes it.
  if (fd_.close() != 0)
    return fail(systemError("close", *path_));
  pending_ = false;
  return {};
}

}  // namespace jux
