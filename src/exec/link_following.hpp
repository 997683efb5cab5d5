#pragma once
// Programs that walk folders and, asked to, follow the symbolic links they meet on the way.
// A link in the workspace may lead anywhere, so such a walk reads outside it, whatever the
// folder named on the command line.
#include <string>
#include <string_view>
#include <vector>

namespace bv::policy {

// Whether the command (the program's lower-cased name and its arguments) walks folders
// following links: grep -R (--dereference-recursive), rg -L (--follow), find -L or
// -follow, cp -L (--dereference), du -L (--dereference), ls -R with -L (--dereference),
// tree -l. Options are read in every spelling the program takes (bundles, abbreviations).
bool follows_links_while_walking(std::string_view name, const std::vector<std::string>& args);

}  // namespace bv::policy
