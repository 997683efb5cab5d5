/*
 * Reads sed scripts and sed command lines without running them, and records what they would do.
 * One half walks a script with a single cursor, command by command, and notes in the caller's scan
 * whether it runs a program, writes, or names files; the first thing it cannot read ends the walk
 * with the scan marked unreadable. The other half splits an argument list into script texts and
 * the flags for a script file, in-place editing and sandbox mode. It does not scan the scripts it
 * collects, so each text still has to be passed to the scanner.
 */
#include "exec/sed_script.hpp"

#include <optional>

#include "exec/command_arguments.hpp"

namespace bv::policy {

namespace {

// Reads GNU sed's script grammar far enough to find every command that runs a program
// or names a file; anything it cannot read marks the scan unreadable.
class SedParser {
public:
  SedParser(std::string_view s, SedScan& out) : s_(s), out_(out) {}

  void run() {
    while (true) {
      skip_separators();
      if (at_end()) return;
      if (peek() == '#') {
        skip_line();
        continue;
      }
      // A missing address also succeeds and consumes nothing, so a bare "p" goes straight on to
      // its command letter.
      if (!address()) return fail();
      skip_blanks();
      if (!at_end() && peek() == ',') {
        ++i_;
        skip_blanks();
        if (!at_end() && (peek() == '+' || peek() == '~')) {
          ++i_;
          // A second address may be relative, as in "/x/,+3p"; here the number is required, unlike
          // the step after "first~".
          if (!digits()) return fail();
        } else if (!address()) {
          return fail();
        }
      }
      skip_blanks();
      while (!at_end() && peek() == '!') {
        ++i_;
        skip_blanks();
      }
      if (at_end()) return fail();
      // The letter is consumed before the call, so each case in command() starts at that command's
      // own argument.
      if (!command(s_[i_++])) return fail();
      if (out_.unreadable) return;
    }
  }

private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // Findings made before the failure stay in the scan; only the flag is added.
  void fail() { out_.unreadable = true; }
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  void skip_blanks() {
    while (!at_end() && blank(peek())) ++i_;
  }
  void skip_separators() {
    while (!at_end() && (blank(peek()) || peek() == '\n' || peek() == ';')) ++i_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  bool digits() {
    std::size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }
  // Text up to an unescaped delimiter, which is consumed.
  bool delimited(char delim) {
    // A backslash skips whatever follows it, so in "a\/b/" the first slash does not close the text
    // and the cursor ends after the second.
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == delim) {
        return true;
      } else if (c == '\n' && delim != '\n') {
        return false;
      }
    }
    return false;
  }
  // A missing address is fine; a malformed one is not.
  bool address() {
    if (at_end()) return true;
    char c = peek();
    if (c >= '0' && c <= '9') {
      digits();
      if (!at_end() && peek() == '~') {
        ++i_;
        digits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      ++i_;
      char delim = '/';
      // In "\,a/b,p" the character after the backslash becomes the delimiter, so the slash inside
      // is plain text.
      if (c == '\\') {
        if (at_end()) return false;
        delim = s_[i_++];
      }
      if (!delimited(delim)) return false;
      while (!at_end() && (peek() == 'I' || peek() == 'M')) ++i_;
    }
    return true;
  }
  // The rest of the line, as a file name or a command.
  std::string rest_of_line() {
    // Only a line end stops the text, not ";": "w out; p" names one file called "out; p".
    skip_blanks();
    std::size_t start = i_;
    skip_line();
    return std::string(s_.substr(start, i_ - start));
  }
  void file(bool write) {
    std::string name = rest_of_line();
    // GNU sed's own names for the standard streams.
    if (name == "/dev/stdout" || name == "/dev/stderr" || name == "/dev/stdin") return;
    // Set even when the name is empty, while a standard stream has already returned and counts as
    // neither a write nor a file.
    if (write) out_.writes = true;
    if (!name.empty()) out_.files.push_back(std::move(name));
  }
  void label() {
    skip_blanks();
    while (!at_end() && peek() != '\n' && peek() != ';' && !blank(peek())) ++i_;
  }
  // Steps over the text so that its letters are not taken for commands; after "a\" the escaped
  // line end is skipped and the next line belongs to the text too.
  void text_argument() {
    // a, i, c: text up to an unescaped line end.
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '\\' && !at_end()) {
        ++i_;
        continue;
      }
      if (c == '\n') return;
    }
  }
  // Looks without consuming the terminator: run() still has to see "}" as a command and "#" as a
  // comment.
  bool end_of_command() {
    skip_blanks();
    if (at_end()) return true;
    char c = peek();
    return c == ';' || c == '\n' || c == '}' || c == '#';
  }
  bool command(char c) {
    switch (c) {
      case '{':
      case '}':
        return true;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
      case 'p': case 'P': case 'x': case 'z': case 'F':
        return end_of_command();
      case 'l': case 'L': case 'q': case 'Q':
        // The number is optional, so the result of digits() is ignored: "q" and "q5" both pass.
        skip_blanks();
        digits();
        return end_of_command();
      case 'a': case 'i': case 'c':
        text_argument();
        return true;
      case ':':
      case 'b': case 't': case 'T':
        label();
        return true;
      case 'r': case 'R':
        file(false);
        return true;
      case 'w': case 'W':
        file(true);
        return true;
      case 'e':
        out_.runs = true;
        // The text is consumed and dropped, so a shell command is never parsed as sed; a bare "e"
        // counts as running too.
        rest_of_line();
        return true;
      case 'v':
        label();
        return true;
      case 'y': {
        if (at_end()) return false;
        char delim = s_[i_++];
        if (delim == '\n' || delim == '\\') return false;
        // The delimiter that ends the first part also opens the second: for "y/abc/xyz/" the calls
        // consume "abc/" and then "xyz/".
        return delimited(delim) && delimited(delim) && end_of_command();
      }
      case 's': {
        if (at_end()) return false;
        char delim = s_[i_++];
        if (delim == '\n' || delim == '\\') return false;
        if (!delimited(delim)) return false;
        // The replacement may run over escaped line ends.
        while (true) {
          if (at_end()) return false;
          char r = s_[i_++];
          if (r == '\\') {
            if (at_end()) return false;
            ++i_;
          } else if (r == delim) {
            break;
          } else if (r == '\n') {
            return false;
          }
        }
        while (!at_end()) {
          char f = peek();
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || (f >= '0' && f <= '9')) {
            ++i_;
          } else if (f == 'e') {
            ++i_;
            out_.runs = true;
          } else if (f == 'w') {
            ++i_;
            // The file name takes the rest of the line, so no further flag can follow "w".
            file(true);
            return true;
          } else {
            break;
          }
        }
        return end_of_command();
      }
      default:
        // An unknown letter makes the whole script unreadable rather than being skipped.
        return false;
    }
  }

  std::string_view s_;
  SedScan& out_;
  std::size_t i_ = 0;
};

}  // namespace

// Adds to the scan without resetting it, so several scripts can share one and their findings add
// up.
void scan_sed_script(std::string_view script, SedScan& scan) { SedParser(script, scan).run(); }

SedCommandLine read_sed_command_line(const std::vector<std::string>& args) {
  SedCommandLine out;
  std::optional<std::string> first_operand;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value_after = [&]() -> std::string {
      // Advancing the index keeps the value from being read again as an option or operand; a
      // missing value becomes an empty string.
      return i + 1 < args.size() ? args[++i] : std::string();
    };
    if (options_done || a == "-" || !a.starts_with("-")) {
      if (!first_operand) first_operand = std::string(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a.starts_with("--")) {
      bool inline_value = a.find('=') != std::string_view::npos;
      // Splits at the first "=", so "--expression=s/a=b/c/" yields "s/a=b/c/".
      std::string_view v = inline_value ? a.substr(a.find('=') + 1) : std::string_view();
      if (long_option_is(a, "--expression", 3)) {
        out.scripts.push_back(inline_value ? std::string(v) : value_after());
      } else if (long_option_is(a, "--file", 4)) {
        out.script_file = true;
        if (!inline_value) value_after();
      } else if (long_option_is(a, "--line-length", 3)) {
        if (!inline_value) value_after();
      } else if (long_option_is(a, "--in-place", 3)) {
        out.in_place = true;
      } else if (long_option_is(a, "--sandbox", 4)) {
        out.sandbox = true;
      }
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      std::string_view rest = a.substr(k + 1);
      if (c == 'e' || c == 'f' || c == 'l') {
        // The value is the rest of the bundle or else the next argument: "-nep" and "-ne p" both
        // give the script "p".
        std::string v = rest.empty() ? value_after() : std::string(rest);
        if (c == 'e') out.scripts.push_back(std::move(v));
        if (c == 'f') out.script_file = true;
        break;
      }
      if (c == 'i') {  // the rest of the bundle is the backup suffix
        out.in_place = true;
        break;
      }
    }
  }
  // The first operand is the script only when no option supplied one: in "-n p file" it is "p",
  // while in "-e p file" the operand "file" is left out.
  if (out.scripts.empty() && !out.script_file && first_operand) out.scripts.push_back(*first_operand);
  return out;
}

}  // namespace bv::policy
