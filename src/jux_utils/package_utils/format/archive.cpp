#include "jux_utils/package_utils/format/archive.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string_view>

#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

constexpr std::string_view kInfoMember = "pkg.info";
constexpr std::string_view kSourceScriptMember = "source.sh";
constexpr std::array<std::string_view, 5> kHookMembers = {
    "pre_install.sh", "post_install.sh", "pre_update.sh", "post_update.sh", "post_remove.sh"};

// The small members are read whole into memory, so their size is bounded: a
// hostile package could otherwise claim gigabytes for its pkg.info.
struct MemberLimit {
  size_t bytes;
  std::string_view text;
};
constexpr MemberLimit kInfoLimit = {1 << 20, "1 MiB"};
constexpr MemberLimit kScriptLimit = {16 << 20, "16 MiB"};

// The tar reader delivers no more data than the header's size, so the
// header alone decides.
Result<std::string> readLimited(PackageReader& reader, const ArchiveMember& member,
                                const MemberLimit& limit) {
  if (member.size > static_cast<int64_t>(limit.bytes))
    return fail(std::string(member.name) + " is larger than " + std::string(limit.text));
  return reader.readData();
}

}  // namespace

Result<std::string> readScriptMember(PackageReader& reader, const ArchiveMember& member) {
  return readLimited(reader, member, kScriptLimit);
}

namespace {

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

// Moves the reader onto the first member of that exact name; nullopt when
// the archive ends first.
Result<std::optional<ArchiveMember>> seekMember(PackageReader& reader, std::string_view name) {
  for (;;) {
    auto member = reader.next();
    if (!member || !*member || (*member)->name == name)
      return member;
  }
}

// The complete data of the first member of that name; notFound when there is
// none. The reader stops there, so the rest of the stream is never inflated.
Result<std::string> readSingleMember(const std::string& filename, std::string_view name,
                                     std::string_view notFound, const MemberLimit& limit) {
  auto reader = PackageReader::open(filename);
  if (!reader)
    return fail(reader.error());
  auto found = seekMember(*reader, name);
  if (!found)
    return fail(found.error());
  if (!*found)
    return fail(std::string(notFound));
  auto data = readLimited(*reader, **found, limit);
  if (!data)
    return fail(data.error());
  auto closed = reader->closeFile();
  if (!closed)
    return fail(closed.error());
  return data;
}

}  // namespace

Result<std::string> GetPackageInfoRaw(const std::string& filename) {
  auto exists = checkExists(filename);
  if (!exists)
    return fail(exists.error());
  return readSingleMember(filename, kInfoMember, "pkg.info not found in archive", kInfoLimit);
}

Result<PackageInfo> ReadPackage(const std::string& filename) {
  auto raw = GetPackageInfoRaw(filename);
  if (!raw)
    return fail(raw.error());
  return ReadPackageInfo(*raw, false);
}

namespace {

// The hook table of the whole archive; with a spool, the inflated stream is
// kept in it along the way.
// Counts the members into memberCount when given.
Result<ScriptTable> readScriptTable(const std::string& filename, TarSpool* spool,
                                    size_t* memberCount = nullptr,
                                    const MemberVisitor* visit = nullptr) {
  auto exists = checkExists(filename);
  if (!exists)
    return fail(exists.error());
  auto reader = spool ? PackageReader::open(filename, *spool) : PackageReader::open(filename);
  if (!reader)
    return fail(reader.error());

  ScriptTable scripts;
  for (;;) {
    auto member = reader->next();
    if (!member)
      return fail(member.error());
    if (!*member)
      break;
    if (memberCount != nullptr)
      ++*memberCount;
    if (visit != nullptr) {
      TRY((*visit)(**member));
    }
    if (!isHookMember((*member)->name)) {
      // The data map of a file is looked at once, here, before anything is
      // laid down from it.
      if ((*member)->typeFlag == typeflag::Regular) {
        TRY(reader->checkDataMap());
      }
      continue;
    }
    std::string name((*member)->name);
    auto text = readLimited(*reader, **member, kScriptLimit);
    if (!text)
      return fail(text.error());
    scripts[name] = std::move(*text);
  }
  auto closed = reader->close();
  if (!closed)
    return fail(closed.error());
  return scripts;
}

}  // namespace

Result<ScriptTable> ReadPackageScripts(const std::string& filename) {
  return readScriptTable(filename, nullptr);
}

namespace {

std::optional<ScriptTableCache::FileIdentity> identityOf(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0)
    return std::nullopt;
  return ScriptTableCache::FileIdentity{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = st.st_size,
      .modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

}  // namespace

ScriptTableCache::Entry* ScriptTableCache::current(const std::string& filename) {
  const auto identity = identityOf(filename);
  if (!identity)
    return nullptr;
  auto cached = entries_.find(filename);
  if (cached == entries_.end() || !(cached->second.identity == *identity))
    return nullptr;
  return &cached->second;
}

Result<ScriptTable> ScriptTableCache::get(const std::string& filename) {
  if (Entry* cached = current(filename))
    return cached->table;
  return read(filename, nullptr);
}

Result<ScriptTable> ScriptTableCache::get(const std::string& filename, const MemberVisitor& visit) {
  return read(filename, &visit);
}

Result<ScriptTable> ScriptTableCache::read(const std::string& filename,
                                           const MemberVisitor* visit) {
  // A file that cannot be looked up is read uncached, so that the reader
  // reports why.
  const auto identity = identityOf(filename);
  if (!identity)
    return readScriptTable(filename, nullptr, nullptr, visit);
  std::optional<TarSpool> spool;
  if (spoolDir_ >= 0)
    spool = TarSpool::create(spoolDir_);
  size_t members = 0;
  auto table = readScriptTable(filename, spool ? &*spool : nullptr, &members, visit);
  if (!table)
    return table;
  if (spool && !spool->complete())
    spool.reset();
  // Stored under the identity seen before the read: a change made during
  // the read shows at the next lookup.
  entries_.insert_or_assign(filename, Entry{*identity, *table, std::move(spool), members});
  return table;
}

size_t ScriptTableCache::memberCount(const std::string& filename) {
  Entry* cached = current(filename);
  return cached != nullptr ? cached->members : 0;
}

Result<PackageReader> ScriptTableCache::openPayload(const std::string& filename) {
  if (Entry* cached = current(filename); cached != nullptr && cached->spool) {
    TarSpool spool = std::move(*cached->spool);
    cached->spool.reset();
    // On a file system the package nearly fills, the spool's space goes
    // back before the payload needs it, and the package is inflated again.
    if (spool.leavesRoomForPayload(cached->members))
      return PackageReader::openSpooled(std::move(spool), filename);
  }
  return PackageReader::open(filename);
}

Result<ScriptTable> ReadPackageScripts(const std::string& filename, ScriptTableCache& cache) {
  return cache.get(filename);
}

Result<std::string> GetSourceScript(const std::string& filename) {
  auto info = ReadPackage(filename);
  if (!info)
    return fail(info.error());
  if (info->Type != "source")
    return fail("package not of source type");
  return readSingleMember(filename, kSourceScriptMember,
                          "package does not contain a source.sh file", kScriptLimit);
}

}  // namespace jux
