#include "jux_utils/package_utils/database/files_list_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "jux_utils/package_utils/database/entry_cleaning.h"
#include "jux_utils/sys/in_root.h"

namespace jux {

namespace {

// Twice the line limit: an unfinished line, shorter than the limit and moved
// to end on a page boundary, always leaves room for a read of the limit.
constexpr size_t kBufferSize = 2 * kFilesListLineLimit;
constexpr size_t kPageSize = 4096;

}  // namespace

// The tests for unclean lines read a little past a line's end.
FilesListReader::FilesListReader()
    : buffer_(kBufferSize + kCleaningTestReadsAhead), findLineEnd_(fastestLineEndFinder()) {}

bool FilesListReader::open(const std::string& path) {
  return start(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

bool FilesListReader::openAt(int dirFd, const std::string& path) {
  return start(openBeneathWithoutLinks(dirFd, path.c_str(), O_RDONLY | O_NONBLOCK));
}

// A list that cannot be opened simply yields no lines, so the reason is not
// kept. Opened without blocking, so that a FIFO in its place cannot stop the
// run before it is told apart.
bool FilesListReader::start(int fd) {
  const int openError = fd < 0 ? errno : 0;
  begin_ = end_ = 0;
  atEof_ = false;
  stop_ = Stop::None;
  errorCode_ = 0;
  fd_ = Fd(fd);
  if (!fd_) {
    // A link on the way is refused with ELOOP (or EXDEV, leaving the record):
    // something stands there that is no list of the record's own.
    if (openError == ENOENT)
      finish(Stop::NoList);
    else if (openError == ELOOP || openError == EXDEV || openError == ENXIO)
      finish(Stop::NotAList, openError);
    else
      finish(Stop::OpenFailed, openError);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    finish(Stop::OpenFailed, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    finish(Stop::NotAList);
    return false;
  }
  return true;
}

void FilesListReader::finish(Stop why, int code) {
  fd_.reset();
  begin_ = end_ = 0;
  atEof_ = true;
  if (why != Stop::None) {
    stop_ = why;
    errorCode_ = code;
  }
}

// Most lines are clean: one word-wise test, and the line is handed out as
// it lies in the buffer.
std::string_view FilesListReader::asEntry(std::string_view line) {
  if (!mayBeUncleanPaddedEntry(line) || isCleanEntry(line))
    return line;
  cleaned_ = cleanEntry(line);
  return cleaned_;
}

// Appends one read to the unread rest. Reads go to page-aligned memory: the
// rest is moved, when needed, so that it ends on a page boundary with room
// for more than a line after it. False at the end of the file or on a read
// error.
bool FilesListReader::fill() {
  if (atEof_)
    return false;
  if (end_ % kPageSize != 0 || kBufferSize - end_ < kFilesListLineLimit) {
    const size_t pending = end_ - begin_;
    const size_t alignedEnd = (pending + kPageSize - 1) / kPageSize * kPageSize;
    std::memmove(buffer_.data() + alignedEnd - pending, buffer_.data() + begin_, pending);
    begin_ = alignedEnd - pending;
    end_ = alignedEnd;
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer_.data() + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // End of file; a read error ends the list the same way.
    atEof_ = true;
    fd_.reset();
    if (n < 0) {
      stop_ = Stop::ReadFailed;
      errorCode_ = errno;
      begin_ = end_;
    }
    return false;
  }
}

std::optional<std::string_view> FilesListReader::nextLine() {
  return readLine<true>();
}

std::optional<std::string_view> FilesListReader::nextRawLine() {
  return readLine<false>();
}

std::string_view FilesListReader::entryOf(std::string_view rawLine) {
  return asEntry(rawLine);
}

template <bool kCleaned>
std::optional<std::string_view> FilesListReader::readLine() {
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const size_t pending = end_ - begin_;
    // A line with its LF fits in the limit, so the LF must lie inside it.
    const size_t window = pending < kFilesListLineLimit ? pending : kFilesListLineLimit;
    // The LF and, for a cleaned line, the test for an unclean spelling in
    // one pass: most lines are clean and come out as they lie in the
    // buffer.
    LineEnd lineEnd{window, false};
    if constexpr (kCleaned) {
      lineEnd = findLineEnd_(start, window);
    } else if (const void* lf = std::memchr(start, '\n', window)) {
      lineEnd.lf = static_cast<size_t>(static_cast<const char*>(lf) - start);
    }
    if (lineEnd.lf < window) {
      size_t length = lineEnd.lf;
      begin_ += length + 1;
      if (length > 0 && start[length - 1] == '\r')
        --length;
      const std::string_view line(start, length);
      if (!lineEnd.mayBeUnclean || isCleanEntry(line))
        return line;
      cleaned_ = cleanEntry(line);
      return cleaned_;
    }
    if (pending >= kFilesListLineLimit) {
      finish(Stop::LineTooLong);  // with or without LF
      return std::nullopt;
    }
    if (!fill()) {
      if (end_ == begin_)
        break;
      // A last line without LF; it is shorter than the limit here.
      std::string_view last(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      if constexpr (kCleaned)
        return asEntry(last);
      return last;
    }
  }
  finish();
  return std::nullopt;
}

namespace {

// The length of the run of complete lines at the start of the data (up to and
// including its last LF), cut short before the first line longer than the
// limit; overlong tells whether such a line follows the run, counting an
// unfinished last line that already passed the limit.
size_t completeLinesLength(const char* data, size_t size, bool& overlong) {
  const void* lastLf = ::memrchr(data, '\n', size);
  const size_t complete =
      lastLf ? static_cast<size_t>(static_cast<const char*>(lastLf) - data) + 1 : 0;
  // Any stretch of limit bytes without an LF holds part of an overlong line;
  // stepping from the last LF of one such window to the next proves every
  // line inside within the limit.
  size_t checked = 0;
  while (complete - checked > kFilesListLineLimit) {
    const void* lf = ::memrchr(data + checked, '\n', kFilesListLineLimit);
    if (!lf) {
      overlong = true;
      return checked;
    }
    checked = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
  }
  overlong = size - complete >= kFilesListLineLimit;
  return complete;
}

// Finds entry as a whole line inside lines (complete lines, each ending in
// LF, the first starting at lines.data()) and returns the offset just past
// that line's end. entry is not empty and holds no LF.
std::optional<size_t> findWholeLine(std::string_view lines, std::string_view entry) {
  const char* const begin = lines.data();
  const char* const end = begin + lines.size();
  const bool entryEndsInCr = entry.back() == '\r';
  for (const char* from = begin; from < end;) {
    const auto* match = static_cast<const char*>(
        ::memmem(from, static_cast<size_t>(end - from), entry.data(), entry.size()));
    if (!match)
      return std::nullopt;
    // The match cannot reach the last LF, so at least one byte follows it.
    const char* after = match + entry.size();
    if (match == begin || match[-1] == '\n') {
      // A CR before the LF belongs to the line end, not to the line.
      if (after[0] == '\n' && !entryEndsInCr)
        return static_cast<size_t>(after + 1 - begin);
      if (after[0] == '\r' && after + 1 < end && after[1] == '\n') {
        return static_cast<size_t>(after + 2 - begin);
      }
    }
    from = match + 1;
  }
  return std::nullopt;
}

}  // namespace

// Finds the line naming entry among whole lines, as findWholeLine does:
// the stretches where every line is clean are searched as they lie, and
// only a line that may be spelt otherwise is looked at on its own.
std::optional<size_t> FilesListReader::findInLines(std::string_view lines, std::string_view entry) {
  const char* const data = lines.data();
  for (size_t from = 0; from < lines.size();) {
    const size_t suspect = from + firstMaybeUncleanByte(data + from, lines.size() - from);
    size_t lineStart = from;
    if (suspect > from) {
      if (const void* lf = ::memrchr(data + from, '\n', suspect - from))
        lineStart = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    }
    if (auto past = findWholeLine(lines.substr(from, lineStart - from), entry))
      return from + *past;
    if (suspect == lines.size())
      return std::nullopt;
    const auto* lf =
        static_cast<const char*>(std::memchr(data + lineStart, '\n', lines.size() - lineStart));
    const size_t lineEnd = static_cast<size_t>(lf - data);
    std::string_view line = lines.substr(lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (asEntry(line) == entry)
      return lineEnd + 1;
    from = lineEnd + 1;
  }
  return std::nullopt;
}

// Searches whole buffers at once instead of line by line: the limit is
// checked with a few scans per buffer and the entry is looked for with a
// substring search, which skips most bytes without looking at them.
bool FilesListReader::skipToLine(std::string_view entry) {
  if (entry.empty() || entry.find('\n') != std::string_view::npos)
    return skipLineByLine(entry);
  for (;;) {
    const char* start = buffer_.data() + begin_;
    bool overlong = false;
    const size_t complete = completeLinesLength(start, end_ - begin_, overlong);
    if (auto past = findInLines(std::string_view(start, complete), entry)) {
      begin_ += *past;
      return true;
    }
    if (overlong) {
      finish(Stop::LineTooLong);
      return false;
    }
    begin_ += complete;
    if (!fill()) {
      // Whatever is left is a last line without LF, within the limit.
      const std::string_view last(buffer_.data() + begin_, end_ - begin_);
      const bool found = asEntry(last) == entry;
      finish();
      return found;
    }
  }
}

bool FilesListReader::skipLineByLine(std::string_view entry) {
  while (auto line = nextLine()) {
    if (*line == entry)
      return true;
  }
  return false;
}

}  // namespace jux
