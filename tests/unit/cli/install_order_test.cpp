/*
 * Checks planInstallOrder on small package sets written as short strings, and on one long chain.
 * packageOf turns a string into a PackageInfo, the table test plans the set and compares the names
 * in planned order, then compares the groups pair by pair. The plan speaks in positions of the
 * input vector, so the tests map them back to names or compute them directly.
 */
#include "cli/install_order.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "jux_utils/general_utils.h"

namespace jux::cli {
namespace {

// A package written as "name<dep,dep" or "name<dep>provided,provided".
PackageInfo packageOf(const std::string& text) {
  // For "dash<>sh" the rest after '<' is ">sh": the text before '>' is empty, so Depends stays
  // empty and Provides becomes {"sh"}. For "app<sh" there is no '>', and the whole rest is the
  // dependency list.
  PackageInfo pkg;
  const size_t lt = text.find('<');
  pkg.Name = text.substr(0, lt);
  if (lt == std::string::npos)
    return pkg;
  std::string rest = text.substr(lt + 1);
  const size_t gt = rest.find('>');
  auto split = [](const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    // An empty list yields no names at all, not one empty name.
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos)
        comma = list.size();
      names.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    return names;
  };
  pkg.Depends = split(rest.substr(0, gt));
  if (gt != std::string::npos)
    pkg.Provides = split(rest.substr(gt + 1));
  return pkg;
}

struct OrderCase {
  const char* what;
  std::vector<std::string> packages;  // in command-line order
  std::string order;                  // the names as planned
  // Names listed together must share a group; any pair not listed together must be in different
  // groups. An empty list therefore demands that no two packages share one.
  std::vector<std::vector<std::string>> cycles;
};

TEST(InstallOrderTest, DependenciesFirstOtherwiseTheCommandLine) {
  const OrderCase cases[] = {
      {"independent packages keep their order", {"b", "a", "c"}, "b, a, c", {}},
      {"a chain named backwards", {"c<b", "b<a", "a"}, "a, b, c", {}},
      {"a dependency provided by a later package", {"app<sh", "dash<>sh"}, "dash, app", {}},
      {"a dependency outside the command orders nothing", {"b<x", "a"}, "b, a", {}},
      {"only what must wait moves back", {"a<c", "b", "c"}, "b, c, a", {}},
      {"a cycle keeps its order",
       {"libc6<libgcc", "libgcc<libc6"},
       "libc6, libgcc",
       {{"libc6", "libgcc"}}},
      {"the cycle the other way round",
       {"libgcc<libc6", "libc6<libgcc"},
       "libgcc, libc6",
       {{"libgcc", "libc6"}}},
      {"a cycle after what it needs", {"x<y,base", "y<x", "base"}, "base, x, y", {{"x", "y"}}},
      {"what needs a cycle comes after all of it",
       {"app<b", "b<c", "c<b"},
       "b, c, app",
       {{"b", "c"}}},
      // A cycle is installed as one, where its first member stands.
      {"a cycle's members kept together", {"a<b", "z", "b<a"}, "a, b, z", {{"a", "b"}}},
      {"a package depending on itself", {"a<a", "b"}, "a, b", {}},
      {"a dependency several packages provide waits for all",
       {"app<sh", "dash<>sh", "bash<>sh"},
       "dash, bash, app",
       {}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PackageInfo> packages;
    for (const std::string& text : c.packages)
      packages.push_back(packageOf(text));
    const InstallOrder plan = planInstallOrder(packages);
    std::vector<std::string> names;
    for (size_t at : plan.order)
      names.push_back(packages[at].Name);
    EXPECT_EQ(joinTexts(names, ", "), c.order);

    // Exactly the listed packages share a group.
    for (size_t i = 0; i < packages.size(); ++i) {
      for (size_t j = i + 1; j < packages.size(); ++j) {
        bool together = false;
        for (const auto& cycle : c.cycles) {
          together =
              together || (std::find(cycle.begin(), cycle.end(), packages[i].Name) != cycle.end() &&
                           std::find(cycle.begin(), cycle.end(), packages[j].Name) != cycle.end());
        }
        // group is indexed by position in packages, not by place in the planned order.
        EXPECT_EQ(plan.group[i] == plan.group[j], together)
            << packages[i].Name << " and " << packages[j].Name;
      }
    }
  }
}

// A long chain named backwards is ordered without exhausting the stack.
TEST(InstallOrderTest, ALongChain) {
  std::vector<PackageInfo> packages;
  const size_t n = 20000;
  // Counting down puts p19999 at position 0 and p0 at position 19999, so the command line names
  // each package before the one it depends on.
  for (size_t i = n; i-- > 0;) {
    PackageInfo pkg;
    pkg.Name = "p" + std::to_string(i);
    if (i > 0)
      pkg.Depends = {"p" + std::to_string(i - 1)};
    packages.push_back(std::move(pkg));
  }
  const InstallOrder plan = planInstallOrder(packages);
  // A plan of the wrong length ends the test here, before the loop indexes into it.
  ASSERT_EQ(plan.order.size(), n);
  // The plan must be the exact reverse of the input: first position 19999 (p0), last position 0
  // (p19999).
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(plan.order[i], n - 1 - i);
}

}  // namespace
}  // namespace jux::cli
