#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Helpers shared by the fuzz targets: the input as a file, and the input as
// a package archive.
namespace jux::fuzz {

// An anonymous in-memory file, reachable by path through /proc/self/fd, so
// the readers open it like any package file without touching a disk.
class InputFile {
 public:
  InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Replaces the file's contents; returns the path to open.
  const std::string& write(std::string_view bytes);
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

std::string_view asText(const uint8_t* data, size_t size);

// Input that begins like a gzip stream is taken as a package file as it is,
// so the decompressor gets fuzzed too; anything else is taken as tar bytes
// and compressed here, so that mutations reach the tar reader and the code
// behind it instead of dying in the decompressor.
std::string packageBytes(std::string_view input);

// The tar bytes behind a ready-made, valid pkg.info member (type binary,
// keep list "kept, etc/kept"), compressed: every input then passes the
// metadata checks that stand before the extraction.
std::string packageWithInfo(std::string_view tarBytes);

// The gzip form of the bytes, at the fastest level.
std::string gzip(std::string_view bytes);

// Aborts with the message: the fuzzer reports it as a crash.
[[noreturn]] void violated(std::string_view what, std::string_view detail = {});

// Sends standard output (the progress lines) to the null device.
void silenceStdout();

}  // namespace jux::fuzz
