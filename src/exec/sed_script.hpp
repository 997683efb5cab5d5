#pragma once
// The sed script reader of the command policy: what a GNU sed command line may do besides
// printing, read statically from its options and scripts. Nothing is run.
#include <string>
#include <string_view>
#include <vector>

namespace bv::policy {

// What a GNU sed script can do besides printing.
struct SedScan {
  bool runs = false;     // the e command or the s///e flag
  bool writes = false;   // w / W commands or the s///w flag
  bool unreadable = false;
  std::vector<std::string> files;  // files named by r, R, w, W and s///w
};

// Reads one script and adds what it finds to `scan`, so the scripts of one command line
// add up. A script it cannot read sets `unreadable` and stops there.
void scan_sed_script(std::string_view script, SedScan& scan);

// The scripts of a sed command line (from -e, --expression, or the first operand) and
// whether a script file is named.
struct SedCommandLine {
  std::vector<std::string> scripts;
  bool script_file = false;
  bool in_place = false;
  bool sandbox = false;
};

// Reads the options of a sed command line (its arguments, without the program) as GNU sed
// does, long options abbreviated included.
SedCommandLine read_sed_command_line(const std::vector<std::string>& args);

}  // namespace bv::policy
