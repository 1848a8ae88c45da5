#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/package_builder.h"

namespace jux::test {

// A hand-made tar header block, for members the builder cannot write.
// Numbers too large for their octal field are written in base 256, as GNU
// tar does.
class RawHeader {
 public:
  RawHeader(std::string_view name, char type, uint64_t size, bool gnu);

  void put(size_t offset, std::string_view text);
  void octal(size_t offset, size_t width, uint64_t value);
  void base256(size_t offset, size_t width, uint64_t value);
  // The block with its checksum.
  std::string bytes();

 private:
  std::string block_ = std::string(512, '\0');
};

// The data padded to whole blocks.
std::string padded(std::string data);

// One "length key=value\n" record of a PAX extended header.
std::string paxRecord(const std::string& key, const std::string& value);

// A sparse map: (offset, length) of each part of the data.
using SparseMap = std::vector<std::pair<uint64_t, uint64_t>>;

// An old GNU sparse member (type 'S', the map in its header, up to four
// parts) of the declared size, its data the parts' bytes of 'x'.
std::string gnuSparseMember(const std::string& name, uint64_t size, const SparseMap& map);
// A PAX sparse member (format 1.0, the map at the start of its data).
std::string paxSparseMember(const std::string& name, uint64_t size, const SparseMap& map);
// Their usual bomb: one part of 512 bytes at the end of a file of that size.
std::string gnuSparseMember(const std::string& name, uint64_t size);
std::string paxSparseMember(const std::string& name, uint64_t size);

// The builder's archive with raw members appended before its end, gzipped.
std::string withRawMembers(const PackageBuilder& b, const std::string& raw);

}  // namespace jux::test
