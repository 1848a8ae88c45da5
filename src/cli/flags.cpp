/*
 * Turns the arguments into Settings. resolveFlags copies them out of argv for parseCommandLine,
 * which takes the first as the subcommand, looks up its flag set and lets parseFlags walk the
 * leading flags; applyFlag then writes each value through the member pointer its Flag carries. A
 * stop travels back up as a FlagStop without printing, and resolveFlags alone turns it into output
 * and an exit. Adding a flag takes a constant here and an entry in the array of each subcommand
 * that accepts it.
 */
#include "cli/flags.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cli/help.h"
#include "cli/quote.h"

namespace jux::cli {

namespace {

constexpr Flag rootFlag{"R", "Set the destination root", &Settings::rootDir};
constexpr Flag yesFlag{"y", "Skip confirmation prompts", nullptr, &Settings::yesAll};
constexpr Flag numbersFlag{"n", "List the number of all packages installed with JUX", nullptr,
                           &Settings::pkgListNumbers};
constexpr Flag namesFlag{"l", "List the names of all packages installed with JUX", nullptr,
                         &Settings::pkgListNames};
constexpr Flag versionsFlag{"v", "List the names and versions of all packages installed with JUX",
                            nullptr, &Settings::pkgListVersions};
constexpr Flag pathsFlag{"p", "List the paths that the packages own", nullptr, &Settings::pkgPaths};
constexpr Flag buildFlag{"b", "Build binary package from source package", nullptr,
                         &Settings::buildSource};
constexpr Flag keepFlag{"k", "Keep temporary directory after source compilation", nullptr,
                        &Settings::keepTempDir};
constexpr Flag forceFlag{"f",
                         "Force installation by skipping architecture and dependency resolution",
                         nullptr, &Settings::forceInstall};

// The list set carries -y although listing never prompts: jux list -y is
// accepted and does nothing.
constexpr std::array listFlags{rootFlag, yesFlag, numbersFlag, namesFlag, versionsFlag};
constexpr std::array infoFlags{rootFlag, pathsFlag};
constexpr std::array installFlags{rootFlag, yesFlag, buildFlag, keepFlag, forceFlag};
constexpr std::array removeFlags{rootFlag, yesFlag};
constexpr std::array fileFlags{rootFlag};

// The sets hold spans over the arrays above, which live as long as the program, so the pointers
// flagSetFor and find hand out stay valid.
constexpr FlagSet listFlagSet{"list", listFlags};
constexpr FlagSet infoFlagSet{"info", infoFlags};
constexpr FlagSet installFlagSet{"install", installFlags};
constexpr FlagSet removeFlagSet{"remove", removeFlags};
constexpr FlagSet fileFlagSet{"file", fileFlags};

std::optional<bool> parseBoolWord(std::string_view word) {
  static constexpr std::array<std::string_view, 6> onWords{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> offWords{"0",     "f",     "F",
                                                            "FALSE", "false", "False"};
  for (std::string_view on : onWords) {
    if (word == on)
      return true;
  }
  for (std::string_view off : offWords) {
    if (word == off)
      return false;
  }
  return std::nullopt;
}

std::unexpected<FlagStop> flagError(std::string line) {
  return std::unexpected(FlagStop{.errorLine = std::move(line)});
}

// Applies one flag argument; next is the index of the argument after it and
// moves past a value that -R takes from the following argument.
std::expected<void, FlagStop> applyFlag(const FlagSet& set, std::string_view arg,
                                        std::span<const std::string> args, size_t& next,
                                        Settings& settings) {
  // parseFlags passes on only arguments of at least two characters, so arg[1] exists. One dash or
  // two mean the same: --R=/mnt and -R=/mnt both give the name R.
  const size_t dashes = arg[1] == '-' ? 2 : 1;
  std::string_view name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return flagError("bad flag syntax: " + std::string(arg));
  }
  std::optional<std::string_view> value;
  // Only the first equals sign splits, so -R=/a=b gives /a=b, and -R= gives an empty value, which
  // still counts as given.
  if (size_t equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  // Letters cannot be grouped: -yf is looked up as one name, yf, and is refused.
  const Flag* flag = set.find(name);
  if (flag == nullptr) {
    // Asked only after the lookup misses. A value is ignored, so -h=0 is a help request as well.
    if (name == "h" || name == "help")
      return std::unexpected(FlagStop{.helpRequested = true});
    return flagError("flag provided but not defined: -" + std::string(name));
  }

  if (flag->toggle != nullptr) {
    // A switch takes a value only after an equals sign: in -y false the word false is left as the
    // first positional argument.
    std::optional<bool> on = value ? parseBoolWord(*value) : std::optional<bool>(true);
    if (!on) {
      return flagError("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) +
                       ": parse error");
    }
    settings.*(flag->toggle) = *on;
    return {};
  }

  if (!value) {
    // next already stands past the flag. Whatever is there becomes the value, even with a leading
    // dash: -R -y sets the root to -y.
    if (next == args.size())
      return flagError("flag needs an argument: -" + std::string(name));
    value = args[next++];
  }
  settings.*(flag->text) = std::string(*value);
  return {};
}

// Reads flags from the front of args into settings and returns the index of
// the first positional argument.
std::expected<size_t, FlagStop> parseFlags(const FlagSet& set, std::span<const std::string> args,
                                           Settings& settings) {
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // An empty argument or a lone dash is positional.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    // Advanced before the flag is applied, so that applyFlag finds the following argument and --
    // is consumed rather than returned as positional. With -R /mnt -y a, next goes 1, 2, 3, and 3,
    // the index of a, is returned.
    ++next;
    if (arg == "--")
      break;
    if (auto applied = applyFlag(set, arg, args, next, settings); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return next;
}

}  // namespace

const Flag* FlagSet::find(std::string_view flagName) const {
  for (const Flag& flag : flags) {
    if (flag.name == flagName)
      return &flag;
  }
  return nullptr;
}

const FlagSet* flagSetFor(commandType type) {
  switch (type) {
    case commandType::list:
      return &listFlagSet;
    case commandType::info:
      return &infoFlagSet;
    case commandType::install:
      return &installFlagSet;
    case commandType::remove:
      return &removeFlagSet;
    case commandType::file:
      return &fileFlagSet;
    case commandType::help:
    case commandType::version:
      return nullptr;
  }
  return nullptr;
}

std::expected<Settings, FlagStop> parseCommandLine(std::span<const std::string> args) {
  Settings settings;
  if (args.empty())
    return settings;
  settings.subcommand = args.front();
  std::span<const std::string> rest = args.subspan(1);

  size_t positional = 0;
  // Without a set, as for version or an unknown word, positional stays 0 and dashed arguments are
  // kept as they are.
  if (const FlagSet* set = flagSetFor(getCommandType(settings.subcommand))) {
    auto parsed = parseFlags(*set, rest, settings);
    if (!parsed)
      return std::unexpected(std::move(parsed.error()));
    positional = *parsed;
  }
  settings.subcommandArgs.assign(rest.begin() + static_cast<std::ptrdiff_t>(positional),
                                 rest.end());
  return settings;
}

Settings resolveFlags(int argc, const char* const* argv) {
  std::vector<std::string> args;
  if (argc > 1)
    args.assign(argv + 1, argv + argc);
  auto settings = parseCommandLine(args);
  if (settings)
    return std::move(*settings);

  if (settings.error().helpRequested) {
    printHelp();
    std::exit(0);
  }
  std::fprintf(stderr, "%s\n", settings.error().errorLine.c_str());
  std::fflush(stderr);
  printHelp();
  std::exit(2);
}

}  // namespace jux::cli
