#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/sys/stop_request.h"

namespace jux {

enum class Operation : uint8_t { Install = 0, Update = 1, Remove = 2 };

// Runs the archive's hook for the operation and phase, if it has one.
Status ExecutePackageScripts(const std::string& filename, const std::string& rootDir,
                             Operation operation, bool postOperation);
// The same, taking the script table from the cache when the file is unchanged;
// the hook is ended once stop is raised.
Status ExecutePackageScripts(const std::string& filename, const std::string& rootDir,
                             Operation operation, bool postOperation, ScriptTableCache& scripts,
                             const StopRequest* stop = nullptr);

// base, then the JUX_ entries of the package, then extra, then JUX_PKG_TYPE.
std::vector<std::string> buildPackageEnvironment(const std::vector<std::string>& base,
                                                 const std::string& rootDir,
                                                 const PackageInfo& pkgInfo,
                                                 const std::vector<std::string>& extra);

// Runs the script file with /bin/bash in rootDir, with the package environment
// of pkgInfo, on the shared streams or, when the configuration silences child
// processes, on the null device. The hook runs in a process group of its
// own, which is ended with whatever it left running before this returns; it
// is ended early once stop is raised.
Status runPackageScript(const std::string& scriptPath, const std::string& rootDir,
                        const PackageInfo& pkgInfo, const StopRequest* stop = nullptr);

// Runs the script text as runPackageScript does, from a memory file named
// after name that bash reads as /dev/fd/N; where the system has none, from
// a fresh temporary hook file named after name, removed after the run.
Status runPackageScriptText(const std::string& name, const std::string& content,
                            const std::string& rootDir, const PackageInfo& pkgInfo,
                            const StopRequest* stop = nullptr);

}  // namespace jux
