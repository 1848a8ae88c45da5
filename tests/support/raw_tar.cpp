/*
 * Builds tar members byte by byte, with sizes and sparse maps as the test gives them. A RawHeader
 * collects fields in one 512-byte block, and bytes() comes after the last of them, since it sums
 * the whole block. The sparse functions join headers and padded data into raw members, which
 * withRawMembers puts ahead of an archive's end.
 */
#include "support/raw_tar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace jux::test {

RawHeader::RawHeader(std::string_view name, char type, uint64_t size, bool gnu) {
  put(0, name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  block_[156] = type;
  // An octal escape takes at most three digits, so the second text is "ustar", a NUL and "00":
  // eight bytes, like the GNU one.
  put(257, gnu ? std::string_view("ustar  \0", 8) : std::string_view("ustar\00000", 8));
  put(265, "root");
  put(297, "root");
}

void RawHeader::put(size_t offset, std::string_view text) {
  std::memcpy(block_.data() + offset, text.data(), text.size());
}

// Fills width - 1 digits and leaves the last byte as it was, NUL in a new block: 0644 in a field
// of 8 becomes "0000644". Digits that do not fit are dropped from the top.
void RawHeader::octal(size_t offset, size_t width, uint64_t value) {
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0; value >>= 3)
    digits[i] = static_cast<char>('0' + (value & 7));
  put(offset, digits);
}

void RawHeader::base256(size_t offset, size_t width, uint64_t value) {
  block_[offset] = static_cast<char>(0x80);
  for (size_t i = width - 1; i > 0; --i, value >>= 8)
    block_[offset + i] = static_cast<char>(value & 0xff);
}

std::string RawHeader::bytes() {
  // The sum is taken with its own field read as spaces.
  std::fill(block_.begin() + 148, block_.begin() + 156, ' ');
  unsigned sum = 0;
  for (char c : block_)
    sum += static_cast<unsigned char>(c);
  std::snprintf(block_.data() + 148, 8, "%06o", sum);
  block_[155] = ' ';
  return block_;
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits: a body of 8 bytes gives 9, but one of 9 bytes goes from 10
  // to 11.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length)
    ++length;
  return std::to_string(length) + body;
}

namespace {

uint64_t dataSize(const SparseMap& map) {
  uint64_t total = 0;
  for (const auto& [offset, length] : map)
    total += length;
  return total;
}

}  // namespace

std::string gnuSparseMember(const std::string& name, uint64_t size, const SparseMap& map) {
  // Four entries of 24 bytes fill 386 to 481; a fifth would run into the size at 483.
  EXPECT_LE(map.size(), 4u);
  const uint64_t data = dataSize(map);
  RawHeader h(name, 'S', data, true);
  for (size_t i = 0; i < map.size(); ++i) {
    h.base256(386 + 24 * i, 12, map[i].first);
    h.octal(398 + 24 * i, 12, map[i].second);
  }
  h.base256(483, 12, size);  // the file's size
  return h.bytes() + padded(std::string(data, 'x'));
}

std::string paxSparseMember(const std::string& name, uint64_t size, const SparseMap& map) {
  const std::string records =
      paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
      paxRecord("GNU.sparse.name", name) + paxRecord("GNU.sparse.realsize", std::to_string(size));
  RawHeader x("files/PaxHeaders/sparse", 'x', records.size(), false);
  std::string text = std::to_string(map.size()) + "\n";
  for (const auto& [offset, length] : map)
    text += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
  const std::string body = padded(text) + std::string(dataSize(map), 'x');
  // The size covers the padded map too: 1024 for one part of 512 bytes.
  RawHeader member("files/GNUSparseFile.0/sparse", '0', body.size(), false);
  return x.bytes() + padded(records) + member.bytes() + padded(body);
}

std::string gnuSparseMember(const std::string& name, uint64_t size) {
  // The size must be at least 512, or the unsigned offset wraps.
  return gnuSparseMember(name, size, {{size - 512, 512}});
}

std::string paxSparseMember(const std::string& name, uint64_t size) {
  return paxSparseMember(name, size, {{size - 512, 512}});
}

std::string withRawMembers(const PackageBuilder& b, const std::string& raw) {
  std::string tar = b.tarBytes();
  EXPECT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  // Readers normally stop at the two zero blocks, so they move behind the raw members.
  tar.resize(tar.size() - 1024);
  return gzipCompress(tar + raw + std::string(1024, '\0'));
}

}  // namespace jux::test
