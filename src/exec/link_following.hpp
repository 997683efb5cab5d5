#pragma once
// Programs that walk folders and, asked to, follow the symbolic links they meet on the way.
// A link in the workspace may lead anywhere, so such a walk reads outside it, whatever the
// folder named on the command line.
#include <string>
#include <string_view>
#include <vector>

namespace bv::policy {

// Whether the command (the program's lower-cased name and its arguments) walks folders
// following links: grep -R, rg -L, find -L or -follow, cp -L, du -L, ls -R with -L, tree -l,
// tar -h, rsync -L/-k/--copy-unsafe-links, cpio -L, chown/chgrp/chmod -R with -L; and the
// walks that follow unless told not to: zip -r/-R without -y, diff -r without
// --no-dereference, 7z a/u without -snl, scp -r. Options are read in every spelling the
// program takes (bundles, abbreviations, tar's old style).
bool follows_links_while_walking(std::string_view name, const std::vector<std::string>& args);

}  // namespace bv::policy
