#include "cli/install_failure.h"

#include <string_view>

#include "cli/fatal.h"
#include "jux_utils/package_utils/install/install.h"

namespace jux::cli {

void endFailedInstall(const PackageInfo& pkg, const Error& error) {
  std::string_view message = error.message();
  if (message.starts_with(kInstalledBut)) {
    message.remove_prefix(kInstalledBut.size());
    fatal("Package (%s) was installed, but its post hook failed\nError: %.*s\n", pkg.Name.c_str(),
          static_cast<int>(message.size()), message.data());
  }
  fatal("Could not install package\nError: %s\n", error.message().c_str());
}

}  // namespace jux::cli
