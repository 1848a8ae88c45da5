#include "jux_utils/package_utils/archive.h"

#include <array>
#include <string_view>

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

constexpr std::string_view kInfoMember = "pkg.info";
constexpr std::string_view kSourceScriptMember = "source.sh";
constexpr std::array<std::string_view, 5> kHookMembers = {
    "pre_install.sh", "post_install.sh", "pre_update.sh", "post_update.sh", "post_remove.sh"};

bool isHookMember(std::string_view name) {
  for (std::string_view hook : kHookMembers) {
    if (name == hook)
      return true;
  }
  return false;
}

// A missing package file is reported as the lookup's own not-found error;
// other lookup failures are left for the open to report.
Status checkExists(const std::string& filename) {
  auto found = statPath(filename);
  if (!found && found.error().isNotFound())
    return fail(found.error());
  return {};
}

// Moves the reader onto the first member of that exact name; false when the
// archive ends first.
Result<bool> seekMember(PackageReader& reader, std::string_view name) {
  for (;;) {
    auto member = reader.next();
    if (!member)
      return fail(member.error());
    if (!*member)
      return false;
    if ((*member)->name == name)
      return true;
  }
}

// The complete data of the first member of that name, read with the reader
// closed afterwards; notFound when there is none.
Result<std::string> readSingleMember(const std::string& filename, std::string_view name,
                                     std::string_view notFound) {
  auto reader = PackageReader::open(filename);
  if (!reader)
    return fail(reader.error());
  auto found = seekMember(*reader, name);
  if (!found)
    return fail(found.error());
  if (!*found)
    return fail(std::string(notFound));
  auto data = reader->readData();
  if (!data)
    return fail(data.error());
  auto closed = reader->close();
  if (!closed)
    return fail(closed.error());
  return data;
}

}  // namespace

Result<std::string> GetPackageInfoRaw(const std::string& filename) {
  auto exists = checkExists(filename);
  if (!exists)
    return fail(exists.error());
  return readSingleMember(filename, kInfoMember, "pkg.info not found in archive");
}

Result<PackageInfo> ReadPackage(const std::string& filename) {
  auto raw = GetPackageInfoRaw(filename);
  if (!raw)
    return fail(raw.error());
  return ReadPackageInfo(*raw, false);
}

Result<ScriptTable> ReadPackageScripts(const std::string& filename) {
  auto exists = checkExists(filename);
  if (!exists)
    return fail(exists.error());
  auto reader = PackageReader::open(filename);
  if (!reader)
    return fail(reader.error());

  ScriptTable scripts;
  for (;;) {
    auto member = reader->next();
    if (!member)
      return fail(member.error());
    if (!*member)
      break;
    if (!isHookMember((*member)->name))
      continue;
    std::string name((*member)->name);
    auto text = reader->readData();
    if (!text)
      return fail(text.error());
    scripts[name] = std::move(*text);
  }
  auto closed = reader->close();
  if (!closed)
    return fail(closed.error());
  return scripts;
}

Result<std::string> GetSourceScript(const std::string& filename) {
  auto info = ReadPackage(filename);
  if (!info)
    return fail(info.error());
  if (info->Type != "source")
    return fail("package not of source type");
  return readSingleMember(filename, kSourceScriptMember,
                          "package does not contain a source.sh file");
}

}  // namespace jux
