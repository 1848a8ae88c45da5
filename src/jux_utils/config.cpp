#include "jux_utils/config.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "jux_utils/sys/fs.h"

namespace jux {

JUXConfigStruct JUXConfig;

namespace {

constexpr std::string_view compilationEnvKey = "compilation_env";
constexpr std::string_view silentCompilationKey = "silent_compilation";

// The YAML 1.1 boolean words; yaml-cpp's own conversion is not relied upon so
// the accepted spellings stay fixed.
std::optional<bool> booleanWord(std::string_view word) {
  static constexpr std::array<std::string_view, 11> onWords{
      "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> offWords{
      "false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (std::string_view on : onWords) {
    if (word == on)
      return true;
  }
  for (std::string_view off : offWords) {
    if (word == off)
      return false;
  }
  return std::nullopt;
}

std::optional<bool> readBoolean(const YAML::Node& node) {
  if (!node.IsScalar())
    return std::nullopt;
  return booleanWord(node.Scalar());
}

// A sequence of scalars, each taken as its text; a null item is the empty
// text. Anything else is of the wrong type.
std::optional<std::vector<std::string>> readTextList(const YAML::Node& node) {
  if (!node.IsSequence())
    return std::nullopt;
  std::vector<std::string> items;
  items.reserve(node.size());
  for (const YAML::Node& item : node) {
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return std::nullopt;
    }
  }
  return items;
}

// yaml-cpp keeps both entries of a repeated key; a file that repeats one is
// treated as malformed.
bool hasRepeatedKey(const YAML::Node& mapping) {
  std::unordered_set<std::string> seen;
  for (const auto& entry : mapping) {
    if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second)
      return true;
  }
  return false;
}

// Applies the document to config. A value of the wrong type leaves its field
// alone; a null value counts as absent.
void applyDocument(const YAML::Node& root, JUXConfigStruct& config) {
  if (!root.IsMap() || hasRepeatedKey(root))
    return;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || entry.second.IsNull())
      continue;
    const std::string& key = entry.first.Scalar();
    if (key == compilationEnvKey) {
      if (auto items = readTextList(entry.second))
        config.CompilationEnv = std::move(*items);
    } else if (key == silentCompilationKey) {
      if (auto silent = readBoolean(entry.second))
        config.SilentCompilation = *silent;
    }
  }
}

// The configuration the text describes, starting from base. yaml-cpp throws on
// malformed input; any exception leaves base as it was. YAML::Load reads only
// the first document of the text.
JUXConfigStruct decodeConfig(const std::string& text, const JUXConfigStruct& base) {
  JUXConfigStruct decoded = base;
  try {
    applyDocument(YAML::Load(text), decoded);
  } catch (...) {
    return base;
  }
  return decoded;
}

}  // namespace

void ReadConfig(const std::string& path) {
  // A missing file, a directory or one we may not read all leave the defaults.
  auto text = readFile(path);
  if (!text)
    return;
  JUXConfig = decodeConfig(*text, JUXConfig);
}

}  // namespace jux
