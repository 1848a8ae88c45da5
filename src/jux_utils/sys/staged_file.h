#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// Unique-enough names for temporary files: ".jux-" followed by twelve
// letters and digits. The kernel is asked for randomness once per source, so
// naming thousands of files costs no system calls; the exclusive create
// settles any collision.
class TempNames {
 public:
  static constexpr size_t kLength = 17;  // ".jux-" + 12
  static constexpr size_t kTagLength = 6;
  using Name = std::array<char, kLength + 1>;

  TempNames();
  // Names that all begin with ".jux-" and the tag, kTagLength letters and
  // digits (see newTag), by which a run can tell its own names apart.
  explicit TempNames(std::string_view tag);
  // A tag unlikely to be any other run's.
  static std::string newTag();
  // Writes the next name, NUL-terminated.
  void next(Name& name);

 private:
  uint64_t state_;
  std::string tag_;
};

// A new file being written: made in place where nothing stood, or beside its
// destination under a temporary name. A file that is never kept is unlinked,
// so a failure (a full disk, say) leaves nothing half written behind. The
// file is readable and writable by its owner only until its writer sets the
// final mode.
//
// It lives in one open directory. Its destination is path, whose last
// component starts at nameAt and lies in that directory; both the descriptor
// and the path are borrowed and must outlive the file. Errors name path.
class StagedFile {
 public:
  // Creates the destination itself, exclusively. For a path where nothing
  // stands there is no old file to protect. Fails with EEXIST when something
  // is there.
  static Result<StagedFile> createInPlace(int dirFd, const std::string& path, size_t nameAt);
  // Creates the temporary file tempName beside the destination, which stays
  // untouched: the owner renames the whole new file over it later. Fails with
  // EEXIST when the name is taken.
  static Result<StagedFile> createBeside(int dirFd, const TempNames::Name& tempName,
                                         const std::string& path, size_t nameAt);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  // The temporary name, or nullptr for a file made in place.
  const char* tempName() const { return tempName_[0] != '\0' ? tempName_.data() : nullptr; }

  // Closes the file, complete, and keeps it where it is.
  Status close();

 private:
  StagedFile(int dirFd, Fd fd, const std::string& path, size_t nameAt);
  const char* currentName() const;

  int dirFd_;
  Fd fd_;
  const std::string* path_;
  size_t nameAt_;
  TempNames::Name tempName_{};  // empty for a file made in place
  bool pending_ = true;         // not closed complete: unlink it when done
};

}  // namespace jux
