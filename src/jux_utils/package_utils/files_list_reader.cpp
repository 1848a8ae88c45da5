#include "jux_utils/package_utils/files_list_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

// Twice the line limit: a partial line moved to the front always leaves room
// for a read at least as large as the limit.
constexpr size_t kBufferSize = 2 * kFilesListLineLimit;

}  // namespace

FilesListReader::FilesListReader() : buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

bool FilesListReader::open(const std::string& path) {
  begin_ = end_ = 0;
  atEof_ = false;
  auto opened = openRead(path);
  if (!opened) {
    finish();
    return false;
  }
  fd_ = std::move(*opened);
  return true;
}

void FilesListReader::finish() {
  fd_.reset();
  begin_ = end_ = 0;
  atEof_ = true;
}

// Moves the unread rest to the front and appends one read. False at the end
// of the file or on a read error.
bool FilesListReader::fill() {
  if (atEof_)
    return false;
  const size_t pending = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    begin_ = 0;
    end_ = pending;
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer_.get() + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // End of file; a read error ends the list the same way.
    atEof_ = true;
    fd_.reset();
    if (n < 0)
      begin_ = end_;
    return false;
  }
}

std::optional<std::string_view> FilesListReader::nextLine() {
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const size_t pending = end_ - begin_;
    // A line with its LF fits in the limit, so the LF must lie inside it.
    const size_t window = pending < kFilesListLineLimit ? pending : kFilesListLineLimit;
    if (const void* lf = std::memchr(start, '\n', window)) {
      size_t length = static_cast<size_t>(static_cast<const char*>(lf) - start);
      begin_ += length + 1;
      if (length > 0 && start[length - 1] == '\r')
        --length;
      return std::string_view(start, length);
    }
    if (pending >= kFilesListLineLimit)
      break;  // too long, with or without LF
    if (!fill()) {
      if (end_ == begin_)
        break;
      // A last line without LF; it is shorter than the limit here.
      std::string_view last(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return last;
    }
  }
  finish();
  return std::nullopt;
}

bool FilesListReader::skipToLine(std::string_view entry) {
  while (auto line = nextLine()) {
    if (line->size() == entry.size() &&
        std::memcmp(line->data(), entry.data(), entry.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace jux
