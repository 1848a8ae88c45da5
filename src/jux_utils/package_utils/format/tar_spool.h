#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "jux_utils/sys/fd.h"

namespace jux {

// The inflated tar stream of a package file, kept while the file is read
// once in full so that a second pass over it need not inflate again. An
// installation reads the whole archive for the pre hook's scripts before it
// may lay anything down, then reads it again to extract: inflating is most
// of the cost of a large package.
//
// The spool is an unnamed file (O_TMPFILE) inside the root, so nothing
// appears in any directory and nothing is left behind if the process dies.
// It never takes more than half the space free where it lives; past that,
// or on any write error, it gives up, releases what it held, and the second
// pass inflates the package as before. Nor is it kept for the second pass
// where the payload would not fit beside it (see leavesRoomForPayload).
class TarSpool {
 public:
  // An unnamed file in the directory dirFd (any descriptor of it); nullopt
  // when the file system there cannot hold unnamed files.
  static std::optional<TarSpool> create(int dirFd);

  TarSpool(TarSpool&&) noexcept = default;
  TarSpool& operator=(TarSpool&&) noexcept = default;

  void append(std::span<const char> bytes);
  // Whether everything appended so far is held.
  bool complete() const { return !abandoned_; }
  // Whether the file system holding the spool still has room beside it for
  // the payload of members it holds, laid down as files: its bytes once
  // more, and a block for each member (a file takes whole blocks where the
  // tar stream pads to 512 bytes; a directory or link takes one).
  bool leavesRoomForPayload(size_t members) const;
  int fd() const { return file_.get(); }

 private:
  TarSpool(Fd file, uint64_t limit) : file_(std::move(file)), limit_(limit) {}
  void abandon();

  Fd file_;
  uint64_t size_ = 0;
  uint64_t limit_ = 0;
  bool abandoned_ = false;
};

}  // namespace jux
