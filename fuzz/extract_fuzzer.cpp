// Lays the payload of a package made from the input into a fresh scratch
// root. Nothing may land outside that root. The run script starts this
// target in a private mount namespace in which every mount but the scratch
// tmpfs and the fuzzer's work directory is read-only, so a write that gets
// out fails with EROFS, which is reported here as a crash; names that climb
// out beside the root are caught by looking at the root's parent.
//
// Hooks must never run: the input is skipped when it carries a pre-install
// or pre-update hook, and the root's database is always empty.

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/install/extract.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/sys/tempfile.h"

namespace {

using jux::fuzz::violated;

// <tmp>/jux-extract-fuzz.XXXXXX, holding nothing but the root.
const std::string& scratchParent() {
  static const std::string parent = [] {
    std::string pattern = jux::joinPath(jux::tempDirectory(), "jux-extract-fuzz.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
      violated("mkdtemp failed", std::strerror(errno));
    return pattern;
  }();
  return parent;
}

bool hasPreHook(const std::string& path) {
  auto scripts = jux::ReadPackageScripts(path);
  return scripts && (scripts->contains("pre_install.sh") || scripts->contains("pre_update.sh"));
}

void checkNothingBesideRoot(const std::string& parent) {
  auto entries = jux::listDir(parent);
  if (!entries)
    violated("cannot list the scratch directory", entries.error().message());
  if (entries->size() != 1 || entries->front() != "root")
    violated("the extraction wrote beside the root",
             entries->empty() ? "(root gone)" : entries->back());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jux::fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static jux::fuzz::InputFile file;
  const std::string_view input = jux::fuzz::asText(data, size);
  const bool isGzip = input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0x1f &&
                      static_cast<unsigned char>(input[1]) == 0x8b;
  const std::string& path =
      file.write(isGzip ? std::string(input) : jux::fuzz::packageWithInfo(input));
  if (hasPreHook(path))
    return 0;
  auto info = jux::ReadPackage(path);
  if (!info)
    return 0;  // the extraction is never reached without valid metadata
  info->Type = "binary";

  const std::string& parent = scratchParent();
  const std::string root = jux::joinPath(parent, "root");
  if (auto made = jux::makeDir(root, 0755); !made)
    violated("cannot make the scratch root", made.error().message());

  auto files = jux::extractPackage(*info, path, root);
  if (!files && files.error().code() == EROFS)
    violated("the extraction wrote outside the scratch root", files.error().message());
  checkNothingBesideRoot(parent);

  if (auto removed = jux::removeAll(root); !removed)
    violated("cannot clear the scratch root", removed.error().message());
  return 0;
}
