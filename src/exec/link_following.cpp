#include "exec/link_following.hpp"

#include <array>

#include "core/text.hpp"
#include "exec/command_arguments.hpp"

namespace bv::policy {

namespace {

// A walk that follows links: it walks when it has one of `walks` (or always, when none is
// given), follows when it has one of `follows` (or by default, when none is given), and
// keeps links as links when it has one of `stores`.
struct LinkRule {
  std::string_view program;
  std::array<OptionSpelling, 3> follows;
  std::array<OptionSpelling, 2> walks;
  std::array<OptionSpelling, 1> stores;
  // The first argument without a dash is a bundle of option letters (tar's old style).
  bool old_style_bundle = false;
};

bool given(const OptionSpelling& o) { return !o.full.empty() || o.letter != '\0'; }

template <std::size_t N>
bool none_given(const std::array<OptionSpelling, N>& list) {
  for (const auto& o : list)
    if (given(o)) return false;
  return true;
}

template <std::size_t N>
bool any_of_options(const Args& args, const std::array<OptionSpelling, N>& list) {
  for (const auto& o : list)
    if (given(o) && any_option(args, o)) return true;
  return false;
}

bool is_option(std::string_view arg, const OptionSpelling& o) {
  return (!o.full.empty() && long_option_is(arg, o.full, o.min)) ||
         (o.letter != '\0' && short_bundle_has(arg, o.letter, o.takes_value));
}

// Whether an option that keeps links as links is read as one. An argument right after an
// option that may take the next argument as its value (a long option without "=", or a
// bundle whose first letter taking a value ends it) could be that value instead, so it
// counts only after the program, a plain argument, a complete option, or the rule's own flags.
bool stores_links(const Args& args, const LinkRule& rule) {
  const OptionSpelling& o = rule.stores[0];
  if (!given(o)) return false;
  auto own_flag = [&](std::string_view a) {
    for (const auto& f : rule.walks)
      if (given(f) && long_option_is(a, f.full, f.min)) return true;
    for (const auto& f : rule.follows)
      if (given(f) && long_option_is(a, f.full, f.min)) return true;
    return long_option_is(a, o.full, o.min);
  };
  auto takes_next = [&](std::string_view a) {
    if (a.size() < 2 || a[0] != '-') return false;
    if (a.starts_with("--")) return a.find('=') == std::string_view::npos && !own_flag(a);
    const std::size_t value = a.find_first_of(o.takes_value, 1);
    return value == a.size() - 1;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (is_option(args[i], o) && (i == 0 || !takes_next(args[i - 1]))) return true;
  }
  return false;
}

// Long options by the shortest prefix each program takes (whole names where a longer option
// begins the same way); the letters after each are those that take a value and so end a
// bundle of short options.
constexpr std::string_view kTarValues = "bCfFgHIKLNTVX";
constexpr std::string_view kZipValues = "bntxiPOsZ";
constexpr std::string_view kRsyncValues = "BefTM@";
constexpr std::string_view kDiffValues = "CDFILSUWxX";
constexpr std::string_view kCpioValues = "CDEFHIMOR";

const LinkRule kLinkRules[] = {
    {"grep", {{{"--dereference-recursive", 5, 'R', "efmABCdD"}}}, {}, {}},
    {"egrep", {{{"--dereference-recursive", 5, 'R', "efmABCdD"}}}, {}, {}},
    {"fgrep", {{{"--dereference-recursive", 5, 'R', "efmABCdD"}}}, {}, {}},
    // ripgrep takes long options only whole.
    {"rg", {{{"--follow", 8, 'L', "ABCEefgjmMrtT"}}}, {}, {}},
    {"cp", {{{"--dereference", 5, 'L', "St"}}}, {}, {}},
    // du and ls have longer options beginning "--dereference", so only the whole name counts.
    {"du", {{{"--dereference", 13, 'L', "BdtX"}}}, {}, {}},
    {"ls", {{{"--dereference", 13, 'L', "ITw"}}}, {{{"--recursive", 5, 'R', "ITw"}}}, {}},
    // tree takes the values of its options from the next arguments, never from a bundle.
    {"tree", {{{{}, 0, 'l', ""}}}, {}, {}},
    // Archivers and copiers that store what a link points to.
    {"tar", {{{"--dereference", 5, 'h', kTarValues}}}, {}, {}, true},
    // zip follows links unless told to store them, whenever it recurses.
    {"zip",
     {},
     {{{"--recurse-paths", 5, 'r', kZipValues}, {"--recurse-patterns", 5, 'R', kZipValues}}},
     {{{"--symlinks", 5, 'y', kZipValues}}}},
    {"rsync",
     {{{"--copy-links", 8, 'L', kRsyncValues},
       {"--copy-dirlinks", 9, 'k', kRsyncValues},
       {"--copy-unsafe-links", 8, '\0', {}}}},
     {},
     {}},
    // GNU diff follows links while it compares folders, unless told not to.
    {"diff", {}, {{{"--recursive", 5, 'r', kDiffValues}}}, {{{"--no-dereference", 6, '\0', kDiffValues}}}},
    {"cpio", {{{"--dereference", 5, 'L', kCpioValues}}}, {}, {}},
    // -L walks into linked folders only with -R; it has no long spelling.
    {"chown", {{{{}, 0, 'L', ""}}}, {{{"--recursive", 5, 'R', ""}}}, {}},
    {"chgrp", {{{{}, 0, 'L', ""}}}, {{{"--recursive", 5, 'R', ""}}}, {}},
    {"chmod", {{{{}, 0, 'L', ""}}}, {{{"--recursive", 5, 'R', ""}}}, {}},
    // scp copies the files links lead to while it recurses.
    {"scp", {}, {{{{}, 0, 'r', "cDFiJlmoPS"}}}, {}},
};

// 7-Zip adds what a link points to unless -snl is given; its switches ignore case.
bool seven_zip_follows(const Args& args) {
  std::string_view command;
  bool stores = false;
  for (const auto& a : args) {
    if (a.starts_with("-")) {
      stores = stores || text::to_lower(a) == "-snl";
    } else if (command.empty()) {
      command = a;
    }
  }
  const std::string c = text::to_lower(command);
  return (c == "a" || c == "u") && !stores;
}

}  // namespace

bool follows_links_while_walking(std::string_view name, const std::vector<std::string>& args) {
  // find's options are whole words: -L before the paths, -follow anywhere in the expression.
  if (name == "find") return has_any(args, {"-L", "-follow"});
  if (name == "7z" || name == "7za" || name == "7zr" || name == "7zz") return seven_zip_follows(args);
  for (const auto& rule : kLinkRules) {
    if (rule.program != name) continue;
    bool follows = none_given(rule.follows) || any_of_options(args, rule.follows);
    if (!follows && rule.old_style_bundle && !args.empty() && !args[0].empty() && args[0][0] != '-') {
      for (const auto& o : rule.follows)
        if (o.letter != '\0' && args[0].find(o.letter) != std::string::npos) follows = true;
    }
    const bool walks = none_given(rule.walks) || any_of_options(args, rule.walks);
    return follows && walks && !stores_links(args, rule);
  }
  return false;
}

}  // namespace bv::policy
