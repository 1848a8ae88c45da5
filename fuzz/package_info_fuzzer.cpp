// Metadata texts come from package files and database records written by
// others. Besides not crashing, the reader must agree with itself: the check
// of required fields only adds errors, and what the writer renders reads
// back to the same texts.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "jux_utils/package_utils/format/package_info.h"

namespace {

using jux::PackageInfo;
using jux::fuzz::violated;

void expectSameTexts(const PackageInfo& a, const PackageInfo& b) {
  if (a.Name != b.Name || a.Description != b.Description || a.Version != b.Version ||
      a.Url != b.Url || a.License != b.License || a.Arch != b.Arch || a.Type != b.Type) {
    violated("rendered metadata reads back differently", b.Name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = jux::fuzz::asText(data, size);
  auto lenient = jux::ReadPackageInfo(text, true);
  auto strict = jux::ReadPackageInfo(text, false);
  if (strict && !lenient)
    violated("the required-field check turned an error into success");
  if (strict && !(strict->Keep == lenient->Keep && strict->Name == lenient->Name))
    violated("the required-field check changed the record");
  if (!lenient)
    return 0;

  // Values are trimmed and hold no line feed, so every text survives the
  // round trip; the counted list lines match no key and are dropped.
  const std::string rendered = jux::CreateInfoFile(*lenient, true);
  auto reread = jux::ReadPackageInfo(rendered, true);
  if (!reread)
    violated("rendered metadata does not parse", reread.error().message());
  expectSameTexts(*lenient, *reread);
  return 0;
}
