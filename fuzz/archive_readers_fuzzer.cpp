// The four member readers on a package file made from the input. Besides
// not crashing or running out of memory, their answers must agree: the
// parsed metadata is the raw member parsed, and a source script comes only
// from a package of type source.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "jux_utils/package_utils/format/archive.h"

namespace {

using jux::fuzz::violated;

void checkMetadata(const std::string& path) {
  auto raw = jux::GetPackageInfoRaw(path);
  auto info = jux::ReadPackage(path);
  if (info && !raw)
    violated("ReadPackage succeeded where GetPackageInfoRaw failed", raw.error().message());
  if (!raw)
    return;
  auto parsed = jux::ReadPackageInfo(*raw, false);
  if (parsed.has_value() != info.has_value())
    violated("ReadPackage disagrees with parsing the raw member");
  if (parsed && parsed->Name != info->Name)
    violated("ReadPackage read another pkg.info than GetPackageInfoRaw");
}

void checkSourceScript(const std::string& path) {
  auto script = jux::GetSourceScript(path);
  if (!script)
    return;
  auto info = jux::ReadPackage(path);
  if (!info || info->Type != "source")
    violated("GetSourceScript answered for a package that is not of type source");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static jux::fuzz::InputFile file;
  const std::string& path = file.write(jux::fuzz::packageBytes(jux::fuzz::asText(data, size)));
  checkMetadata(path);
  (void)jux::ReadPackageScripts(path);
  checkSourceScript(path);
  return 0;
}
