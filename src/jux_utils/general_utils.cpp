/*
 * Small text and list helpers, plus a query of the machine type that runs an external program and
 * trims its output.
 */
#include "jux_utils/general_utils.h"

#include <algorithm>

#include "jux_utils/sys/process.h"

namespace jux {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string GetArch(const std::string& unameProgram) {
  auto output = captureOutput(ProcessSpec{.program = unameProgram, .args = {"-m"}});
  if (!output)
    return "";
  std::string& text = *output;
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin]))
    ++begin;
  size_t end = text.size();
  // The bound is begin, not 0, so output of nothing but blanks gives an empty text.
  while (end > begin && isSpace(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> stringSliceRemove(std::vector<std::string> s, const std::string& r) {
  auto found = std::find(s.begin(), s.end(), r);
  // Erasing end() would be undefined, so a list without r is returned as it came.
  if (found != s.end())
    s.erase(found);
  return s;
}

std::string joinTexts(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so a single item stands alone.
    if (i > 0)
      joined += separator;
    joined += items[i];
  }
  return joined;
}

std::vector<std::string> stringSliceRemoveEmpty(const std::vector<std::string>& s) {
  std::vector<std::string> kept;
  kept.reserve(s.size());
  for (const std::string& item : s) {
    if (!item.empty())
      kept.push_back(item);
  }
  return kept;
}

}  // namespace jux
