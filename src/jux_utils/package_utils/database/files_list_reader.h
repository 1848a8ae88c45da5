#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/page_buffer.h"

namespace jux {

// The longest line a files list may hold, counted with its line end. A last
// line without line end may hold one byte less.
inline constexpr size_t kFilesListLineLimit = 65536;

// Reads a record's files list line by line through one buffer that is
// allocated once and reused for every file the reader opens, so scanning many
// records costs no allocation per line or per file.
//
// Lines end at LF; a single CR right before the LF belongs to the line end.
// A last line without LF is still a line. The first line longer than the
// limit ends the reading, as does a read error: what was read before stands.
class FilesListReader {
 public:
  FilesListReader();

  // Starts reading the file from its beginning; false when it cannot be
  // opened or is no regular file (the reader then yields no lines). A FIFO
  // or a device is never read: it could block or never end.
  bool open(const std::string& path);
  // The same for a path below an open directory, reached without passing
  // through any symbolic link: a record's list is the record's own file.
  bool openAt(int dirFd, const std::string& path);

  // The next line without its line end, valid until the next call; nullopt
  // once the reading has ended.
  std::optional<std::string_view> nextLine();

  // Reads on until a line equal to entry byte for byte; false when the
  // reading ends first.
  bool skipToLine(std::string_view entry);

 private:
  bool start(int fd);
  bool skipLineByLine(std::string_view entry);
  bool fill();
  void finish();

  PageBuffer buffer_;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read from the file
  bool atEof_ = false;
  Fd fd_;
};

}  // namespace jux
