#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/package_info.h"

namespace jux {

// <root>/var/lib/jux/installed, cleaned.
std::string installedDirOf(const std::string& rootDir);
// Whether the name can name a record directory: not empty, no "/", not "." or "..".
bool isValidRecordName(std::string_view pkg);

// The metadata in the info file of a record directory, or nullopt when it
// cannot be read or does not parse.
std::optional<PackageInfo> readRecordInfo(const std::string& recordDir, bool defaultValues);

bool IsPackageInstalled(const std::string& pkg, const std::string& rootDir);
// Installed names in byte order; a missing database is an empty list.
Result<std::vector<std::string>> GetInstalledPackages(const std::string& rootDir);
// The record's file list in stored order; empty when it cannot be read.
std::vector<std::string> GetPackageFiles(const std::string& pkg, const std::string& rootDir);
// The record's metadata, or nullopt when there is none or it is invalid.
std::optional<PackageInfo> GetPackageInfo(const std::string& pkg, const std::string& rootDir,
                                          bool defaultValues);

}  // namespace jux
