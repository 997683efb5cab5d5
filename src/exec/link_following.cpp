#include "exec/link_following.hpp"

#include "exec/command_arguments.hpp"

namespace bv::policy {

namespace {

struct LinkRule {
  std::string_view program;
  // The option that makes the walk follow links.
  OptionSpelling follows;
  // The option that makes it walk at all, when following alone walks nothing (ls -L).
  OptionSpelling walks;
};

// Long options by the shortest prefix each program takes; the letters after each are those
// that take a value and so end a bundle of short options.
constexpr LinkRule kLinkRules[] = {
    {"grep", {"--dereference-recursive", 5, 'R', "efmABCdD"}, {}},
    {"egrep", {"--dereference-recursive", 5, 'R', "efmABCdD"}, {}},
    {"fgrep", {"--dereference-recursive", 5, 'R', "efmABCdD"}, {}},
    // ripgrep takes long options only whole.
    {"rg", {"--follow", 8, 'L', "ABCEefgjmMrtT"}, {}},
    {"cp", {"--dereference", 5, 'L', "St"}, {}},
    // du and ls have longer options beginning "--dereference", so only the whole name counts.
    {"du", {"--dereference", 13, 'L', "BdtX"}, {}},
    {"ls", {"--dereference", 13, 'L', "ITw"}, {"--recursive", 5, 'R', "ITw"}},
    // tree takes the values of its options from the next arguments, never from a bundle.
    {"tree", {{}, 0, 'l', ""}, {}},
};

}  // namespace

bool follows_links_while_walking(std::string_view name, const std::vector<std::string>& args) {
  // find's options are whole words: -L before the paths, -follow anywhere in the expression.
  if (name == "find") return has_any(args, {"-L", "-follow"});
  for (const auto& rule : kLinkRules) {
    if (rule.program != name) continue;
    const bool walks_anyway = rule.walks.full.empty() && rule.walks.letter == '\0';
    return any_option(args, rule.follows) && (walks_anyway || any_option(args, rule.walks));
  }
  return false;
}

}  // namespace bv::policy
