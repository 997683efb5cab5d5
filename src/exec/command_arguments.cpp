/*
 * Matches and extracts options from an argument list without copying text or keeping state. The
 * whole-list checks apply a single-argument test to each element; any_option joins the long-name
 * and bundle tests. option_values walks bundles itself because it needs the letter's position, so
 * its loop and short_bundle_has must keep the same stopping rules. Returned views point into the
 * caller's arguments, which must outlive them.
 */
#include "exec/command_arguments.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace bv::policy {

bool has(const Args& args, std::string_view f) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == f; });
}
bool has_any(const Args& args, std::initializer_list<std::string_view> flags) {
  for (auto f : flags)
    if (has(args, f)) return true;
  return false;
}
bool any_starts(const Args& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
}
bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
std::string_view arg_at(const Args& args, std::size_t i) { return i < args.size() ? std::string_view(args[i]) : ""; }
// Unlike arg_at, this tells a missing argument from an empty one.
std::optional<std::string_view> opt_arg(const Args& args, std::size_t i) {
  if (i < args.size()) return std::string_view(args[i]);
  return std::nullopt;
}

bool long_option_is(std::string_view arg, std::string_view full, std::size_t min) {
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(0, arg.find('='));
  // The dashes count towards `min` and must be part of `full`: with "--output" and 4, "--ou=x"
  // matches but "--o" does not. A bare "--" is refused even when `min` is 0.
  return name.size() > 2 && name.size() >= min && full.starts_with(name);
}

bool any_long_option(const Args& args, std::string_view full, std::size_t min) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return long_option_is(a, full, min); });
}

// Does not stop at "--", so operands after it are tested too, unlike in option_values.
bool any_option(const Args& args, const OptionSpelling& o) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return (!o.full.empty() && long_option_is(a, o.full, o.min)) ||
           (o.letter != '\0' && short_bundle_has(a, o.letter, o.takes_value));
  });
}

std::vector<std::string_view> option_values(const Args& args, const OptionSpelling& o) {
  std::vector<std::string_view> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") break;
    // Unset means not this option, npos means the value is the next argument, and any other number
    // is where the value starts in this one.
    std::optional<std::size_t> value_at;
    if (!o.full.empty() && long_option_is(a, o.full, o.min)) {
      value_at = a.find('=');
      if (*value_at != std::string_view::npos) ++*value_at;
    } else if (o.letter != '\0' && a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == o.letter) {
          value_at = k + 1 < a.size() ? k + 1 : std::string_view::npos;
          break;
        }
        if (o.takes_value.find(a[k]) != std::string_view::npos) break;
      }
    }
    if (!value_at) continue;
    // "--full=" yields an empty value. A separate value is skipped by the increment, even if it is
    // "--"; an option that ends the list adds nothing.
    if (*value_at != std::string_view::npos) values.push_back(a.substr(*value_at));
    else if (i + 1 < args.size()) values.push_back(args[++i]);
  }
  return values;
}

bool short_bundle_has(std::string_view arg, char letter, std::string_view takes_value) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    // Tested before `takes_value`, so a letter that takes a value is itself found: in "-XPOST"
    // with "X", 'X' matches but 'P' does not.
    if (arg[i] == letter) return true;
    if (takes_value.find(arg[i]) != std::string_view::npos) return false;
  }
  return false;
}
bool any_bundle_has(const Args& args, char letter, std::string_view takes_value) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return short_bundle_has(a, letter, takes_value); });
}

bool ascii_ieq(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

}  // namespace bv::policy
