#include "cli/install_order.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <string>

namespace jux::cli {

namespace {

// For each package, the packages of the command that satisfy one of its
// dependencies (not itself), each once, in command-line order.
std::vector<std::vector<size_t>> dependencyEdges(const std::vector<PackageInfo>& packages) {
  std::map<std::string, std::vector<size_t>, std::less<>> satisfiers;
  for (size_t i = 0; i < packages.size(); ++i) {
    satisfiers[packages[i].Name].push_back(i);
    for (const std::string& provided : packages[i].Provides)
      satisfiers[provided].push_back(i);
  }
  std::vector<std::vector<size_t>> edges(packages.size());
  for (size_t i = 0; i < packages.size(); ++i) {
    for (const std::string& name : packages[i].Depends) {
      auto found = satisfiers.find(name);
      if (found == satisfiers.end())
        continue;
      for (size_t j : found->second) {
        if (j != i)
          edges[i].push_back(j);
      }
    }
    std::sort(edges[i].begin(), edges[i].end());
    edges[i].erase(std::unique(edges[i].begin(), edges[i].end()), edges[i].end());
  }
  return edges;
}

// The strongly connected groups of the dependency graph (Tarjan's
// algorithm, without recursion: a long chain must not exhaust the stack).
std::vector<size_t> cycleGroups(const std::vector<std::vector<size_t>>& edges) {
  const size_t n = edges.size();
  constexpr size_t kUnseen = static_cast<size_t>(-1);
  std::vector<size_t> index(n, kUnseen), low(n, 0), group(n, kUnseen);
  std::vector<bool> onStack(n, false);
  std::vector<size_t> stack;
  size_t nextIndex = 0, nextGroup = 0;
  struct Frame {
    size_t node;
    size_t edge;
  };
  for (size_t start = 0; start < n; ++start) {
    if (index[start] != kUnseen)
      continue;
    std::vector<Frame> calls{{start, 0}};
    index[start] = low[start] = nextIndex++;
    stack.push_back(start);
    onStack[start] = true;
    while (!calls.empty()) {
      Frame& frame = calls.back();
      const size_t v = frame.node;
      if (frame.edge < edges[v].size()) {
        const size_t w = edges[v][frame.edge++];
        if (index[w] == kUnseen) {
          index[w] = low[w] = nextIndex++;
          stack.push_back(w);
          onStack[w] = true;
          calls.push_back({w, 0});
        } else if (onStack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        size_t w = kUnseen;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[w] = false;
          group[w] = nextGroup;
        } while (w != v);
        ++nextGroup;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const size_t parent = calls.back().node;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return group;
}

}  // namespace

InstallOrder planInstallOrder(const std::vector<PackageInfo>& packages) {
  const std::vector<std::vector<size_t>> edges = dependencyEdges(packages);
  InstallOrder plan;
  plan.group = cycleGroups(edges);

  // The groups' members in command-line order, the first member naming the
  // group's place, and how many other groups each waits for.
  size_t groups = 0;
  for (size_t g : plan.group)
    groups = std::max(groups, g + 1);
  std::vector<std::vector<size_t>> members(groups);
  for (size_t i = 0; i < packages.size(); ++i)
    members[plan.group[i]].push_back(i);
  std::vector<std::vector<size_t>> dependents(groups);
  std::vector<size_t> waitsFor(groups, 0);
  for (size_t i = 0; i < packages.size(); ++i) {
    for (size_t j : edges[i]) {
      const size_t from = plan.group[j], to = plan.group[i];
      if (from == to)
        continue;
      dependents[from].push_back(to);
      ++waitsFor[to];
    }
  }

  // Of the groups ready, the one whose first member comes first on the
  // command line goes next.
  using Ready = std::pair<size_t, size_t>;  // first member, group
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
  for (size_t g = 0; g < groups; ++g) {
    if (waitsFor[g] == 0)
      ready.push({members[g].front(), g});
  }
  while (!ready.empty()) {
    const size_t g = ready.top().second;
    ready.pop();
    plan.order.insert(plan.order.end(), members[g].begin(), members[g].end());
    for (size_t next : dependents[g]) {
      if (--waitsFor[next] == 0)
        ready.push({members[next].front(), next});
    }
  }
  return plan;
}

}  // namespace jux::cli
