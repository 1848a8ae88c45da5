#include "cli/install_failure.h"

#include <cstdlib>
#include <string_view>

#include "cli/fatal.h"
#include "jux_utils/package_utils/install/install.h"

namespace jux::cli {

bool reportFailedInstall(const PackageInfo& pkg, const Error& error) {
  std::string_view message = error.message();
  if (message.starts_with(kInstalledBut)) {
    message.remove_prefix(kInstalledBut.size());
    printError("Package (%s) was installed, but its post hook failed\nError: %.*s\n",
               pkg.Name.c_str(), static_cast<int>(message.size()), message.data());
    return true;
  }
  printError("Could not install package\nError: %s\n", error.message().c_str());
  return false;
}

void endFailedInstall(const PackageInfo& pkg, const Error& error) {
  reportFailedInstall(pkg, error);
  std::exit(1);
}

}  // namespace jux::cli
