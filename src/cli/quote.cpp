/*
 * Quotes text for display in one pass from front to back. ASCII bytes are escaped singly, while
 * higher bytes must first decode as a whole UTF-8 sequence, which is then copied unchanged unless
 * it is a C1 control.
 */
#include "cli/quote.h"

#include <cstdint>

namespace jux::cli {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Starts at the highest digit and keeps leading zeros, so 0x9b with four digits gives 009b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += hexDigits[(value >> shift) & 0xf];
}

// Length of the well-formed UTF-8 sequence at the front of text, storing its
// code point; 0 when the bytes are not one.
size_t decodeUtf8(std::string_view text, std::uint32_t& codePoint) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || text.size() < length)
    return 0;
  // Drops the length marker from the lead byte: for e2 82 ac the mask is 0x0f, and the value grows
  // from 0x2 to 0x82 to 0x20ac.
  codePoint = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80)
      return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  // Indexed by length, to refuse overlong forms: c0 80 decodes to 0, below the 0x80 that two bytes
  // must reach.
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < smallest[length] || codePoint > 0x10ffff)
    return 0;
  // Surrogates belong to UTF-16 and are not valid in UTF-8.
  if (codePoint >= 0xd800 && codePoint <= 0xdfff)
    return 0;
  return length;
}

void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) {
    out += "\\x";
    appendHex(out, byte, 2);
  } else {
    out += c;
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendAscii(out, text[i++]);
      continue;
    }
    std::uint32_t codePoint = 0;
    size_t length = decodeUtf8(text.substr(i), codePoint);
    if (length == 0) {
      out += "\\x";
      appendHex(out, byte, 2);
      // Skips just the one bad byte, so a valid sequence right after it is still recognised.
      ++i;
    } else if (codePoint <= 0x9f) {
      // C1 controls; U+009B alone starts an escape sequence on some terminals.
      out += "\\u";
      appendHex(out, codePoint, 4);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace jux::cli
