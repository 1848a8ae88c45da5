// A record's files list, read back with the buffered line reader, against a
// plain line splitter written from the format's rules: lines end at LF, one
// CR before the LF goes with it, and the first line longer than the limit
// (counted with its line end) ends the list. The whole-buffer search of
// skipToLine must find exactly the lines the line-by-line reading yields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "jux_utils/package_utils/database/files_list_reader.h"

namespace {

using jux::kFilesListLineLimit;
using jux::fuzz::violated;

std::vector<std::string_view> referenceLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      if (text.size() < kFilesListLineLimit)
        lines.push_back(text);
      break;
    }
    if (lf + 1 > kFilesListLineLimit)
      break;
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string> readerLines(jux::FilesListReader& reader, const std::string& path) {
  std::vector<std::string> lines;
  if (!reader.open(path))
    violated("the input file does not open");
  while (auto line = reader.nextLine())
    lines.emplace_back(*line);
  return lines;
}

// Searches for entry and checks the answer and the line that follows it.
void checkSkip(jux::FilesListReader& reader, const std::string& path,
               const std::vector<std::string_view>& expected, std::string_view entry) {
  size_t index = 0;
  while (index < expected.size() && expected[index] != entry)
    ++index;
  if (!reader.open(path))
    violated("the input file does not open");
  const bool found = reader.skipToLine(entry);
  if (found != (index < expected.size()))
    violated(found ? "skipToLine found a line that is not there" : "skipToLine missed a line",
             entry.substr(0, 200));
  if (!found)
    return;
  const std::optional<std::string_view> after = reader.nextLine();
  const bool hasNext = index + 1 < expected.size();
  if (after.has_value() != hasNext || (hasNext && *after != expected[index + 1]))
    violated("skipToLine stopped at the wrong place", entry.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the entry to search for; the rest is the list.
  if (size == 0)
    return 0;
  const uint8_t pick = data[0];
  const std::string_view text = jux::fuzz::asText(data + 1, size - 1);

  static jux::fuzz::InputFile file;
  static jux::FilesListReader reader;
  const std::string& path = file.write(text);

  const std::vector<std::string_view> expected = referenceLines(text);
  const std::vector<std::string> got = readerLines(reader, path);
  if (got.size() != expected.size())
    violated("the reader yields a different number of lines");
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i])
      violated("the reader yields a different line", got[i].substr(0, 200));
  }

  if (!expected.empty())
    checkSkip(reader, path, expected, expected[pick % expected.size()]);
  // An entry that is a line with one byte more or less, or a CR added.
  std::string probe(expected.empty() ? text.substr(0, pick) : expected[pick % expected.size()]);
  if (pick & 1) {
    probe += '\r';
  } else if (!probe.empty()) {
    probe.pop_back();
  }
  if (probe.find('\n') == std::string::npos)
    checkSkip(reader, path, expected, probe);
  return 0;
}
