#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jux_utils/package_utils/database/entry_cleaning.h"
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
// limit ends the reading, as does a read error: what was read before stands,
// and stop() tells why. Every line nextLine() gives comes out as the entry
// it names, cleaned (see entry_cleaning.h), however an older list spelt it.
class FilesListReader {
 public:
  // Why a reading ended before the end of its file, or never began.
  enum class Stop {
    None,         // the whole file was read (or is being read)
    NoList,       // nothing there: the record has no list
    NotAList,     // a link, a FIFO, a directory or a device in its place
    OpenFailed,   // errno() tells why
    ReadFailed,   // errno() tells why
    LineTooLong,  // a line over the limit
  };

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

  // The next line as the list spells it, uncleaned, for a scan that passes
  // most lines over on a test any spelling of an entry passes; entryOf()
  // gives the entry of one that passed.
  std::optional<std::string_view> nextRawLine();
  // The entry the line nextRawLine() gave last names, cleaned; valid until
  // the next call.
  std::string_view entryOf(std::string_view rawLine);

  // Reads on until a line that names entry (a clean entry); false when the
  // reading ends first.
  bool skipToLine(std::string_view entry);

  Stop stop() const { return stop_; }
  int errorCode() const { return errorCode_; }

 private:
  bool start(int fd);
  template <bool kCleaned>
  std::optional<std::string_view> readLine();
  bool skipLineByLine(std::string_view entry);
  std::optional<size_t> findInLines(std::string_view lines, std::string_view entry);
  std::string_view asEntry(std::string_view line);
  bool fill();
  void finish(Stop why = Stop::None, int code = 0);

  PageBuffer buffer_;
  LineEndFinder findLineEnd_;  // chosen once for the processor
  size_t begin_ = 0;           // first unread byte
  size_t end_ = 0;             // one past the last byte read from the file
  bool atEof_ = false;
  Stop stop_ = Stop::None;
  int errorCode_ = 0;
  std::string cleaned_;  // the last line handed out, when it needed cleaning
  Fd fd_;
};

}  // namespace jux
