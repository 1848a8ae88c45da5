#include "jux_utils/package_utils/database/entry_cleaning.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

#if defined(__SSE2__)

constexpr size_t kChunk = 16;

// Bit i is set when byte i of the sixteen at p is a "/" or "." right after
// a separator ("/", and LF for whole lines); carry holds whether the byte
// before them was one.
template <bool kLinesToo>
uint32_t suspectBits(const char* p, uint32_t& carry) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i slashes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
  const __m128i dots = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'));
  __m128i separators = slashes;
  if constexpr (kLinesToo)
    separators = _mm_or_si128(separators, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  const auto separatorBits = static_cast<uint32_t>(_mm_movemask_epi8(separators));
  const auto targetBits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(slashes, dots)));
  const uint32_t hits = ((separatorBits << 1) | carry) & targetBits;
  carry = separatorBits >> 15;
  return hits & 0xffff;
}

#else

constexpr size_t kChunk = 8;
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each byte of word that equals c. A byte above a match may
// be marked too (the borrow of the subtraction): harmless for a test that
// may answer "maybe", since the match below it is found first.
uint64_t bytesEqualTo(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// The same test eight bytes at a time; bit 8i + 7 stands for byte i.
template <bool kLinesToo>
uint64_t suspectBits(const char* p, uint64_t& carry) {
  uint64_t word = 0;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    word = __builtin_bswap64(word);
  const uint64_t slashes = bytesEqualTo(word, '/');
  uint64_t separators = slashes;
  if constexpr (kLinesToo)
    separators |= bytesEqualTo(word, '\n');
  const uint64_t hits = ((separators << 8) | carry) & (slashes | bytesEqualTo(word, '.'));
  carry = separators >> 56;
  return hits;
}

#endif

#if defined(__SSE2__)
using Bits = uint32_t;
constexpr Bits kSeparatorBefore = 1;
size_t byteOf(Bits hits) {
  return static_cast<size_t>(std::countr_zero(hits));
}
#else
using Bits = uint64_t;
constexpr Bits kSeparatorBefore = 0x80;
size_t byteOf(Bits hits) {
  return static_cast<size_t>(std::countr_zero(hits)) / 8;
}
#endif

// The first byte of data that is a "/" or "." right after a separator, a
// separator assumed before the data (so a leading "/" or "." counts); size
// when there is none. kPadded: a chunk may be read whole past size.
template <bool kLinesToo, bool kPadded>
size_t firstSuspect(const char* data, size_t size) {
  Bits carry = kSeparatorBefore;
  size_t at = 0;
  for (; at + kChunk <= size; at += kChunk) {
    if (const Bits hits = suspectBits<kLinesToo>(data + at, carry))
      return at + byteOf(hits);
  }
  if (at == size)
    return size;
  char tail[kChunk] = {};
  const char* last = data + at;
  if constexpr (!kPadded) {
    std::memcpy(tail, last, size - at);
    last = tail;
  }
  const Bits hits = suspectBits<kLinesToo>(last, carry);
  if (hits == 0)
    return size;
  const size_t found = at + byteOf(hits);
  return found < size ? found : size;
}

}  // namespace

bool mayBeUncleanEntry(std::string_view line) {
  return firstSuspect<false, false>(line.data(), line.size()) != line.size();
}

bool mayBeUncleanPaddedEntry(std::string_view line) {
  return firstSuspect<false, true>(line.data(), line.size()) != line.size();
}

#if defined(__SSE2__)

namespace {

LineEnd findLineEndSse2(const char* data, size_t size) {
  uint32_t carry = kSeparatorBefore;
  uint32_t suspects = 0;
  for (size_t at = 0; at < size; at += kChunk) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const auto lfBits =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
    const __m128i slashes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
    const __m128i dots = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'));
    const auto slashBits = static_cast<uint32_t>(_mm_movemask_epi8(slashes));
    const auto targetBits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(slashes, dots)));
    const uint32_t hits = ((slashBits << 1) | carry) & targetBits & 0xffff;
    carry = slashBits >> 15;
    if (lfBits != 0) {
      const auto inChunk = static_cast<unsigned>(std::countr_zero(lfBits));
      if (at + inChunk >= size)
        return {size, false};
      return {at + inChunk, (suspects | (hits & ((1u << inChunk) - 1))) != 0};
    }
    suspects |= hits;
  }
  return {size, false};
}

// The same 32 bytes at a time, where the processor can: most lines then take
// two steps.
__attribute__((target("avx2"))) LineEnd findLineEndAvx2(const char* data, size_t size) {
  uint64_t carry = kSeparatorBefore;
  uint64_t suspects = 0;
  for (size_t at = 0; at < size; at += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    const auto lfBits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))));
    const __m256i slashes = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('/'));
    const __m256i dots = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('.'));
    const uint64_t slashBits = static_cast<uint32_t>(_mm256_movemask_epi8(slashes));
    const uint64_t targetBits =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(slashes, dots)));
    const uint64_t hits = ((slashBits << 1) | carry) & targetBits & 0xffffffffu;
    carry = slashBits >> 31;
    if (lfBits != 0) {
      const auto inChunk = static_cast<unsigned>(std::countr_zero(lfBits));
      if (at + inChunk >= size)
        return {size, false};
      return {at + inChunk, (suspects | (hits & ((uint64_t{1} << inChunk) - 1))) != 0};
    }
    suspects |= hits;
  }
  return {size, false};
}

LineEndFinder chooseLineEndFinder() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? findLineEndAvx2 : findLineEndSse2;
}

}  // namespace

LineEndFinder fastestLineEndFinder() {
  static const LineEndFinder finder = chooseLineEndFinder();
  return finder;
}

LineEnd findLineEnd(const char* data, size_t size) {
  return fastestLineEndFinder()(data, size);
}

#else

LineEnd findLineEnd(const char* data, size_t size) {
  const void* lf = std::memchr(data, '\n', size);
  if (lf == nullptr)
    return {size, false};
  const auto at = static_cast<size_t>(static_cast<const char*>(lf) - data);
  return {at, mayBeUncleanEntry(std::string_view(data, at))};
}

LineEndFinder fastestLineEndFinder() {
  return findLineEnd;
}

#endif

size_t firstMaybeUncleanByte(const char* data, size_t size) {
  return firstSuspect<true, true>(data, size);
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
