/*
 * Turns raw fuzzer bytes into a package that path-based readers can open. The bytes are gzipped,
 * alone or behind a ready-made tar member, unless packageBytes finds them gzipped already;
 * InputFile then stores the result in memory and hands out its /proc path. A failure to create,
 * fill or compress ends in violated, which aborts, so callers have no error value to check.
 */
#include "fuzz_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace jux::fuzz {

InputFile::InputFile() : fd_(::memfd_create("jux-fuzz-input", MFD_CLOEXEC)) {
  if (fd_ < 0)
    violated("memfd_create failed", std::strerror(errno));
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

InputFile::~InputFile() {
  ::close(fd_);
}

const std::string& InputFile::write(std::string_view bytes) {
  // One InputFile can serve many inputs, so it is emptied first; a shorter input would otherwise
  // keep the tail of a longer one.
  if (::ftruncate(fd_, 0) != 0)
    violated("ftruncate of the input file failed", std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // The explicit offset leaves the descriptor's own position out of play, and a short write
    // resumes at done.
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0)
      violated("write of the input file failed", std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return path_;
}

std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    violated("deflateInit2 failed");
  // deflate is called just once with Z_FINISH, so the buffer must hold the whole result from the
  // start.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
    violated("deflate did not finish");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string packageBytes(std::string_view input) {
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0x1f &&
      static_cast<unsigned char>(input[1]) == 0x8b) {
    return std::string(input);
  }
  return gzip(input);
}

namespace {

constexpr size_t kBlock = 512;

// Writes value as a NUL-terminated octal field of the given width.
void octalField(char* field, size_t width, unsigned long value) {
  // Width 8 gives seven digits and the NUL: 0644 becomes "0000644".
  std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), value);
}

// A ustar header and data blocks for one regular file.
std::string ustarMember(std::string_view name, std::string_view content) {
  std::string header(kBlock, '\0');
  char* h = header.data();
  std::memcpy(h, name.data(), name.size());
  octalField(h + 100, 8, 0644);
  octalField(h + 108, 8, 0);
  octalField(h + 116, 8, 0);
  octalField(h + 124, 12, content.size());
  octalField(h + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is taken with its own field read as blanks.
  std::memset(h + 148, ' ', 8);
  unsigned long sum = 0;
  for (unsigned char c : header)
    sum += c;
  // Six digits and a NUL fill seven bytes; the eighth keeps the blank set above.
  std::snprintf(h + 148, 8, "%06lo", sum);
  std::string data(content);
  // Rounds up to whole blocks: 1 byte takes 512, 512 stay 512, and empty content adds none.
  data.resize((content.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return header + data;
}

}  // namespace

std::string packageWithInfo(std::string_view tarBytes) {
  static const std::string infoMember =
      ustarMember("pkg.info",
                  "name: fuzzed\ndescription: fuzz input\nversion: 1\narchitecture: any\n"
                  "type: binary\nkeep: kept, etc/kept\n");
  std::string tar = infoMember;
  // No end-of-archive blocks go in between, so a tar reader runs on from pkg.info into the input.
  tar.append(tarBytes);
  return gzip(tar);
}

void violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, ": %.*s", static_cast<int>(detail.size()), detail.data());
  std::fputc('\n', stderr);
  std::abort();
}

void silenceStdout() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
    violated("cannot send standard output to /dev/null", std::strerror(errno));
  ::close(null);
}

}  // namespace jux::fuzz
