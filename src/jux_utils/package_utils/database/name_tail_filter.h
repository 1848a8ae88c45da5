#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace jux {

// A quick, inexact test of whether a listed path may end in one of a set of
// names: the last up to eight bytes of its last component, hashed into a
// bitmap. It never misses a path whose last component is one of the names,
// however the path is spelt otherwise, and lets through few others, so a
// scan over every line of every files list costs a few nanoseconds a line
// and exact work only for the lines that may matter.
class NameTailFilter {
 public:
  // Sized for about count names; at least one bit in sixteen stays clear.
  explicit NameTailFilter(size_t count) {
    size_t bits = 4096;
    while (bits < count * 16)
      bits *= 2;
    shift_ = 64;
    for (size_t b = bits; b > 1; b /= 2)
      --shift_;
    bits_.assign(bits / 64, 0);
  }

  // A name: the last component of a cleaned path.
  void add(std::string_view name) { set(slot(tailOf(name))); }

  // Whether the path (as a files list holds it, a trailing "/" allowed) may
  // end in one of the names. A last component of "." or ".." names another
  // entry once cleaned: such a path always passes.
  bool mayMatch(std::string_view path) const {
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    const std::string_view tail = tailOf(lastBytes(path));
    if (tail == "." || tail == "..")
      return true;
    return isSet(slot(tail));
  }

 private:
  static std::string_view lastBytes(std::string_view path) {
    return path.size() <= 8 ? path : path.substr(path.size() - 8);
  }
  // The part of the last eight bytes after the last "/" in them.
  static std::string_view tailOf(std::string_view text) {
    text = lastBytes(text);
    const size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
  }
  // Names hold no NUL byte, so the tail padded with zeros is the key.
  size_t slot(std::string_view tail) const {
    uint64_t key = 0;
    std::memcpy(&key, tail.data(), tail.size());
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void set(size_t slot) { bits_[slot / 64] |= uint64_t{1} << (slot % 64); }
  bool isSet(size_t slot) const { return (bits_[slot / 64] >> (slot % 64) & 1) != 0; }

  std::vector<uint64_t> bits_;
  int shift_ = 52;
};

}  // namespace jux
