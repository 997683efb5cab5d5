#pragma once
// Command arguments as the policy's rules read them: flags looked up by exact text, GNU long
// options by their shortest accepted abbreviation, short option bundles as getopt reads them.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::policy {

// A command's arguments, without the program.
using Args = std::vector<std::string>;

// Whether an argument is exactly `flag`.
bool has(const Args& args, std::string_view flag);
// Whether an argument is exactly one of `flags`.
bool has_any(const Args& args, std::initializer_list<std::string_view> flags);
// Whether an argument begins with `prefix`.
bool any_starts(const Args& args, std::string_view prefix);
// Whether `value` is one of `set`.
bool one_of(std::string_view value, std::initializer_list<std::string_view> set);
// The argument at `index`, or the empty text past the end.
std::string_view arg_at(const Args& args, std::size_t index);
// The argument at `index`, or nothing past the end.
std::optional<std::string_view> opt_arg(const Args& args, std::size_t index);

// A GNU long option (part before "=") naming `full`, abbreviated to at least `min` bytes:
// `min` is the length of the shortest prefix the program itself takes for `full`.
bool long_option_is(std::string_view arg, std::string_view full, std::size_t min);
// Whether any argument is such an option.
bool any_long_option(const Args& args, std::string_view full, std::size_t min);

// Whether a bundle of short options ("-nO", "-XPOST") holds `letter`, read as getopt
// does: a letter of `takes_value` takes the rest as its value and ends the bundle.
bool short_bundle_has(std::string_view arg, char letter, std::string_view takes_value);
// Whether any argument is such a bundle holding `letter`.
bool any_bundle_has(const Args& args, char letter, std::string_view takes_value);

// One option as a getopt_long program reads it: the long name (any prefix of at least
// `min` bytes, with or without "=value") or the short letter inside a bundle, where the
// letters of `takes_value` end the bundle. No letter is written '\0'.
struct OptionSpelling {
  std::string_view full;
  std::size_t min = 0;
  char letter = '\0';
  std::string_view takes_value;
};
bool any_option(const Args& args, const OptionSpelling& option);

// The value of every occurrence of such an option, in order: "--full=V", "--full V",
// "-xV", "-x V", or the rest of a bundle after the letter. Reading ends at "--". An
// argument that is the value of another option is read as an option too, so a caller
// that checks the values sees more of them, never fewer.
std::vector<std::string_view> option_values(const Args& args, const OptionSpelling& option);

// Equal but for ASCII case.
bool ascii_ieq(std::string_view a, std::string_view b);

}  // namespace bv::policy
