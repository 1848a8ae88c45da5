/*
 * Turns pkg.info text into a PackageInfo and renders one back as text. Parsing takes a line at a
 * time: the part before the first colon is looked up among the scalar keys, then the list keys,
 * and the value goes into the field found. The checks on the whole record run after the last line,
 * so they judge the final values. Rendered lists carry a count in the key, as in "depends (2)",
 * which matches no key the parser looks up, so such a line read back would be ignored.
 */
#include "jux_utils/package_utils/format/package_info.h"

#include <cstdint>
#include <optional>

#include "jux_utils/general_utils.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// Decodes one UTF-8 sequence at text[pos]; nullopt for a malformed one, which
// is then no white space.
std::optional<char32_t> decodeUtf8(std::string_view text, size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  char32_t codePoint = 0;
  if (lead < 0x80) {
    length = 1;
    codePoint = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the line is malformed; testing this first keeps the loop
  // below inside the text.
  if (pos + length > text.size())
    return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80)
      return std::nullopt;
    // Each continuation byte adds six low bits: E3 80 80 gives 0x3, then 0xC0, then 0x3000, the
    // ideographic space.
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // Indexed by sequence length. C0 A0 decodes to 0x20 but needs at least 0x80 in two bytes, so it
  // does not pass for a space.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length])
    return std::nullopt;  // overlong form
  // pos moves only on success, so a caller must stop at nullopt, as isBlank does, or it would loop
  // on the same byte.
  pos += length;
  return codePoint;
}

// The Unicode White_Space property.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// True for an empty line too, and for one holding just a carriage return.
bool isBlank(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    auto codePoint = decodeUtf8(line, pos);
    if (!codePoint || !isUnicodeSpace(*codePoint))
      return false;
  }
  return true;
}

// Only U+0020 is trimmed: tabs and carriage returns stay part of the text.
std::string_view trimSpaces(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos)
    return {};
  const size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// Drops spaces inside items as well as around them: "a b, c" gives "ab" and "c". Starting with one
// empty item means back() is valid from the first character.
std::vector<std::string> parseList(std::string_view value) {
  std::vector<std::string> items(1);
  for (char c : value) {
    if (c == ' ')
      continue;
    if (c == ',') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return stringSliceRemoveEmpty(items);
}

// The pointer refers into info and lives no longer than it; nullptr means the key is not a scalar
// one.
std::string* scalarField(PackageInfo& info, std::string_view key) {
  if (key == "name")
    return &info.Name;
  if (key == "description")
    return &info.Description;
  if (key == "version")
    return &info.Version;
  if (key == "url")
    return &info.Url;
  if (key == "license")
    return &info.License;
  if (key == "architecture")
    return &info.Arch;
  if (key == "type")
    return &info.Type;
  return nullptr;
}

std::vector<std::string>* listField(PackageInfo& info, std::string_view key) {
  if (key == "keep")
    return &info.Keep;
  if (key == "depends")
    return &info.Depends;
  if (key == "make_depends")
    return &info.MakeDepends;
  if (key == "provides")
    return &info.Provides;
  return nullptr;
}

// A repeated key replaces the earlier value, for lists too, and an unknown key is accepted and
// ignored. The value arrives trimmed, so a space found in a name or version lies inside it.
Status storeEntry(PackageInfo& info, std::string_view key, std::string_view value) {
  if (std::string* field = scalarField(info, key)) {
    if ((key == "name" || key == "version") && value.find(' ') != std::string_view::npos) {
      return fail("the " + std::string(key) + " field cannot contain spaces");
    }
    field->assign(value);
  } else if (std::vector<std::string>* list = listField(info, key)) {
    *list = parseList(value);
  }
  return {};
}

// The name becomes the record's directory and the build directory's suffix:
// it has to stay one directory entry, all of which the system calls see (a
// NUL would cut "other\0evil" down to another package's "other").
Status checkName(const PackageInfo& info) {
  // An empty name passes here; whether it is allowed is left to checkRequiredFields.
  if (!info.Name.empty() && !isPlainName(info.Name))
    return fail("the name field must be one file name: no \"/\" or NUL, not \".\" or \"..\"");
  return {};
}

// An absent key and a key with an empty value look the same here, and the first gap in this order
// is the one reported.
Status checkRequiredFields(const PackageInfo& info) {
  if (info.Name.empty())
    return fail("this package contains no name");
  if (info.Description.empty())
    return fail("this package contains no description");
  if (info.Version.empty())
    return fail("this package contains no version");
  if (info.Arch.empty())
    return fail("this package contains no architecture");
  if (info.Type.empty())
    return fail("this package contains no type");
  return {};
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

// An empty list writes no line at all rather than a count of 0.
void appendListLine(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty())
    return;
  out += key;
  out += " (";
  out += std::to_string(items.size());
  out += "): ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ',';
    out += items[i];
  }
  out += '\n';
}

}  // namespace

Result<PackageInfo> ReadPackageInfo(std::string_view contents, bool defaultValues) {
  PackageInfo info;
  size_t lineStart = 0;
  for (uint64_t num = 0;; ++num) {
    const size_t lineEnd = contents.find('\n', lineStart);
    const std::string_view line =
        contents.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                     : lineEnd - lineStart);
    // The blank test must come first, since front() needs a non-empty line. '#' starts a comment
    // only in the first column.
    if (!isBlank(line) && line.front() != '#') {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return fail("invalid pkg.info format at line " + std::to_string(num));
      }
      // Later colons stay in the value: "url: a:b" stores "a:b".
      auto stored =
          storeEntry(info, trimSpaces(line.substr(0, colon)), trimSpaces(line.substr(colon + 1)));
      if (!stored)
        return fail(stored.error());
    }
    // Tested after the line is handled, so a last line without a newline still counts.
    if (lineEnd == std::string_view::npos)
      break;
    lineStart = lineEnd + 1;
  }
  // Applies even when defaultValues lets fields be missing.
  if (auto named = checkName(info); !named)
    return fail(named.error());
  if (!defaultValues) {
    auto complete = checkRequiredFields(info);
    if (!complete)
      return fail(complete.error());
  }
  return info;
}

// The required fields get a line even when empty; url, license and the lists are left out instead.
std::string CreateInfoFile(PackageInfo pkgInfo, bool keepSourceFields) {
  std::string out;
  appendLine(out, "name", pkgInfo.Name);
  appendLine(out, "description", pkgInfo.Description);
  appendLine(out, "version", pkgInfo.Version);
  if (!pkgInfo.Url.empty())
    appendLine(out, "url", pkgInfo.Url);
  if (!pkgInfo.License.empty())
    appendLine(out, "license", pkgInfo.License);
  appendLine(out, "architecture", pkgInfo.Arch);
  appendLine(out, "type", pkgInfo.Type);
  appendListLine(out, "keep", pkgInfo.Keep);
  appendListLine(out, "depends", pkgInfo.Depends);
  if (keepSourceFields)
    appendListLine(out, "make_depends", pkgInfo.MakeDepends);
  appendListLine(out, "provides", pkgInfo.Provides);
  return out;
}

}  // namespace jux
