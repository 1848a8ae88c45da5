/*
 * Unpacks the parts of a source package that a build needs into its temporary directory.
 * stageSourceMembers reads the archive once, in order and to its end, and passes each member to
 * stageMember, which sorts by name: members below "source-files/" lose that prefix and land
 * directly in the directory, source.sh is written beside them, and the rest is ignored. The first
 * error ends the staging and leaves in place what was already written.
 */
#include "jux_utils/package_utils/build/source_staging.h"
#include "jux_utils/package_utils/build/payload_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "jux_utils/package_utils/root/granted_mode.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// The trailing slash belongs to the prefix, so "source-files/a/b" is staged as "a/b".
constexpr std::string_view sourcePrefix = "source-files/";

Status stageFile(PackageReader& reader, const ArchiveMember& member, const std::string& target,
                 ProgressSink& sink) {
  // Of two members with the same name the later one wins, and a link at the target is removed
  // rather than written through.
  TRY(removeIfExists(target));
  auto file = createFile(target, 0666);
  // Reported before the check, so that a failed creation also shows its path.
  report(sink, "Creating File: ", target);
  if (!file)
    return fail(file.error());
  TRY(reader.copyDataTo(file->get(), target));
  // The umask may have trimmed the mode given at creation; fchmod sets the archive's mode bits
  // regardless of it.
  if (::fchmod(file->get(), member.mode & kModeBits) != 0) {
    return fail(systemError("chmod", target));
  }
  // Some file systems report a write error only at close, so the result counts.
  if (file->close() != 0)
    return fail(systemError("close", target));
  return {};
}

// Links are skipped with a success status, so the build goes on without them, while an unknown
// member type ends the staging. The error shows the type as a number: the character '3' appears as
// 51.
Status stageSourceFilesMember(PackageReader& reader, const ArchiveMember& member,
                              const std::string& temp, ProgressSink& sink) {
  const std::string target = joinPath(temp, member.name.substr(sourcePrefix.size()));
  switch (member.typeFlag) {
    case typeflag::HardLink:
      report(sink, "Skipping hard link (Bundling hard links in source packages is not supported)");
      return {};
    case typeflag::Symlink:
      report(sink, "Skipping symlink (Bundling symlinks in source packages is not supported)");
      return {};
    case typeflag::Regular:
    case typeflag::Directory:
      break;
    default:
      return fail("ExtractTarGz: unknown type: " +
                  std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " + target);
  }
  // A name with climbing ".." components must not reach past the build
  // directory: staging removes whatever is at the target first.
  if (!isWithin(temp, target)) {
    return fail("source file " + std::string(member.name) +
                " would be staged outside the temporary build directory");
  }
  // Parents are not created, so the archive must list a directory before those inside it. The
  // member's mode is not applied to directories.
  if (member.typeFlag == typeflag::Directory)
    return makeReportedDirectory(target, sink);
  return stageFile(reader, member, target, sink);
}

Status stageSourceScript(PackageReader& reader, const ArchiveMember& member,
                         const std::string& temp) {
  auto text = readScriptMember(reader, member);
  if (!text)
    return fail(text.error());
  // No execute bit is needed, since bash gets the script as an argument.
  return writeFile(joinPath(temp, "source.sh"), *text, 0644);
}

Status stageMember(PackageReader& reader, const ArchiveMember& member, const std::string& temp,
                   ProgressSink& sink) {
  // This entry stands for the build directory itself, which already exists.
  if (member.name == sourcePrefix)
    return {};
  if (member.name.starts_with(sourcePrefix))
    return stageSourceFilesMember(reader, member, temp, sink);
  if (member.name == "source.sh")
    return stageSourceScript(reader, member, temp);
  return {};
}

}  // namespace

Status stageSourceMembers(PackageReader& reader, const std::string& temp, ProgressSink& sink) {
  for (;;) {
    auto member = reader.next();
    if (!member)
      return fail(member.error());
    // An empty result without an error marks the end of the archive.
    if (!*member)
      return {};
    TRY(stageMember(reader, **member, temp, sink));
  }
}

}  // namespace jux
