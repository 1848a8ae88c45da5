#include "jux_utils/package_utils/database/entry_cleaning.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of word that equals c. A byte above a match may
// be marked too (the borrow of the subtraction): harmless for a test that may
// answer "maybe".
uint64_t bytesEqualTo(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// Up to eight bytes as one word, the first byte lowest; missing bytes are 0.
uint64_t wordAt(const char* p, size_t n) {
  uint64_t word = 0;
  std::memcpy(&word, p, n < 8 ? n : 8);
  if constexpr (std::endian::native == std::endian::big)
    word = __builtin_bswap64(word);
  return word;
}

// Scans for a byte that is "/" or "." right after a separator. A separator
// is assumed before the data, so a leading "/" or "." counts.
template <bool kLinesToo>
size_t firstSuspect(const char* data, size_t size) {
  uint64_t separatorBefore = 0x80;  // the high bit of byte 0
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = wordAt(data + at, size - at);
    const uint64_t slashes = bytesEqualTo(word, '/');
    uint64_t separators = slashes;
    if constexpr (kLinesToo)
      separators |= bytesEqualTo(word, '\n');
    const uint64_t hits =
        ((separators << 8) | separatorBefore) & (slashes | bytesEqualTo(word, '.'));
    if (hits != 0) {
      const size_t found = at + static_cast<size_t>(std::countr_zero(hits)) / 8;
      return found < size ? found : size;
    }
    separatorBefore = separators >> 56;
  }
  return size;
}

}  // namespace

bool mayBeUncleanEntry(std::string_view line) {
  return firstSuspect<false>(line.data(), line.size()) != line.size();
}

size_t firstMaybeUncleanByte(const char* data, size_t size) {
  return firstSuspect<true>(data, size);
}

bool isCleanEntry(std::string_view line) {
  if (line.empty())
    return true;
  if (line.back() == '/')
    line.remove_suffix(1);
  return isPlainRelativePath(line);
}

std::string cleanEntry(std::string_view line) {
  if (line.empty())
    return {};
  const bool directory = isDirectoryEntry(line);
  std::string_view path = withoutTrailingSlashes(line);
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  std::string clean = cleanPath(path);
  if (directory)
    clean += '/';
  return clean;
}

void cleanEntries(std::vector<std::string>& entries) {
  for (std::string& entry : entries) {
    if (mayBeUncleanEntry(entry) && !isCleanEntry(entry))
      entry = cleanEntry(entry);
  }
}

}  // namespace jux
