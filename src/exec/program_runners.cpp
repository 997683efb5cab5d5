#include "exec/program_runners.hpp"

#include <algorithm>
#include <vector>

namespace bv::policy {

namespace {

// A wrapper's command line as its getopt_long reads it ("+" in the option string: options
// end at the first operand).
struct WrapperSpec {
  std::string_view name;
  std::string_view flags;           // short options without a value
  std::string_view valued;          // short options whose value follows, attached or apart
  std::string_view optional_value;  // short options whose value is only ever attached
  std::string_view no_command;      // short options that make it act on a process instead
  std::vector<std::string_view> long_flags;
  std::vector<std::string_view> long_valued;
  std::vector<std::string_view> long_no_command;
  std::size_t operands = 0;  // operands before the command (a duration, a priority, a file)
};

const WrapperSpec kWrappers[] = {
    {"timeout", "v", "ks", "", "", {"--foreground", "--preserve-status", "--verbose"}, {"--kill-after", "--signal"}, {}, 1},
    {"nice", "", "n", "", "", {}, {"--adjustment"}, {}, 0},
    {"ionice", "t", "cn", "", "pPu", {"--ignore"}, {"--class", "--classdata"}, {"--pid", "--pgid", "--uid"}, 0},
    {"stdbuf", "", "ioe", "", "", {}, {"--input", "--output", "--error"}, {}, 0},
    {"nohup", "", "", "", "", {}, {}, {}, 0},
    {"setsid", "cfw", "", "", "", {"--ctty", "--fork", "--wait"}, {}, {}, 0},
    {"chrt",
     "abdefiorRv",
     "TPD",
     "",
     "mp",
     {"--all-tasks", "--batch", "--deadline", "--ext", "--fifo", "--idle", "--other", "--rr", "--reset-on-fork",
      "--verbose"},
     {"--sched-runtime", "--sched-period", "--sched-deadline"},
     {"--max", "--pid"},
     1},
    {"taskset", "ac", "", "", "p", {"--all-tasks", "--cpu-list"}, {}, {"--pid"}, 1},
    {"time", "apqv", "fo", "", "", {"--append", "--portability", "--quiet", "--verbose"}, {"--format", "--output"}, {}, 0},
    {"flock",
     "sxenoFu",
     "wE",
     "",
     "",
     {"--shared", "--exclusive", "--nonblock", "--nb", "--close", "--no-fork", "--unlock", "--verbose"},
     {"--timeout", "--wait", "--conflict-exit-code"},
     {},
     1},
    {"watch",
     "bcCegptwrx",
     "nqs",
     "d",
     "",
     {"--beep", "--color", "--no-color", "--errexit", "--chgexit", "--precise", "--no-title", "--no-wrap",
      "--no-rerun", "--exec", "--differences"},
     {"--interval", "--equexit", "--shotsdir"},
     {},
     0},
};

const WrapperSpec* wrapper_spec(std::string_view name) {
  for (const auto& w : kWrappers)
    if (w.name == name) return &w;
  return nullptr;
}

// The long option an argument names, by any prefix getopt_long takes (the first listed wins
// an ambiguous prefix, which getopt would refuse); empty when none.
std::string_view long_name(std::string_view arg, const std::vector<std::string_view>& names) {
  const std::string_view given = arg.substr(0, arg.find('='));
  for (auto n : names)
    if (given.size() > 2 && n.starts_with(given)) return n;
  return {};
}

std::string cannot_read(std::string_view name) {
  return std::string(name) + " is given options that cannot be read, so what it runs cannot be checked";
}

}  // namespace

bool is_wrapper(std::string_view name) { return wrapper_spec(name) != nullptr; }

WrappedCommand read_wrapper(std::string_view name, const Args& args) {
  WrappedCommand out;
  const WrapperSpec* spec = wrapper_spec(name);
  if (!spec) return out;
  bool acts_on_process = false;
  bool shell_line = name == "watch";  // watch hands its words to "sh -c" unless told -x
  std::size_t operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      // The rest are operands.
      for (std::size_t k = i + 1; k < args.size(); ++k) {
        if (operands++ < spec->operands) continue;
        if (!acts_on_process) out.program_at = k;
        break;
      }
      break;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      if (auto n = long_name(a, spec->long_no_command); !n.empty()) {
        acts_on_process = true;
        if (a.find('=') == std::string_view::npos && n != "--max") ++i;
        continue;
      }
      if (auto n = long_name(a, spec->long_valued); !n.empty()) {
        if (name == "time" && n == "--output") out.writes = true;
        if (a.find('=') == std::string_view::npos) ++i;
        continue;
      }
      if (auto n = long_name(a, spec->long_flags); !n.empty()) {
        if (n == "--exec") shell_line = false;
        continue;
      }
      out.unreadable = cannot_read(name);
      return out;
    }
    if (a.size() > 1 && a[0] == '-') {
      // nice's old form "-N" and "--N" is an adjustment.
      if (name == "nice" && std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        if (spec->no_command.find(c) != std::string_view::npos) {
          acts_on_process = true;
          if (c != 'm' && k + 1 == a.size()) ++i;
          break;
        }
        if (spec->valued.find(c) != std::string_view::npos) {
          if (name == "time" && c == 'o') out.writes = true;
          if (k + 1 == a.size()) ++i;
          break;
        }
        if (spec->optional_value.find(c) != std::string_view::npos) break;
        if (spec->flags.find(c) != std::string_view::npos) {
          if (name == "watch" && c == 'x') shell_line = false;
          continue;
        }
        out.unreadable = cannot_read(name);
        return out;
      }
      continue;
    }
    // The first operand ends the options.
    for (std::size_t k = i; k < args.size(); ++k) {
      if (operands++ < spec->operands) continue;
      if (!acts_on_process) out.program_at = k;
      break;
    }
    break;
  }
  // flock FILE -c LINE runs the line through the shell.
  if (name == "flock" && out.program_at && one_of(args[*out.program_at], {"-c", "--command"})) {
    out.unreadable = "flock -c runs a shell command line";
    out.program_at.reset();
  }
  if (shell_line && out.program_at) {
    out.unreadable = "watch runs its command through the shell unless given -x";
    out.program_at.reset();
  }
  return out;
}

namespace {

bool is_awk(std::string_view name) { return one_of(name, {"awk", "gawk", "mawk", "nawk", "original-awk"}); }
bool is_vim(std::string_view name) {
  return one_of(name, {"vi", "vim", "nvim", "ex", "view", "vimdiff", "rvim", "rview", "gvim", "gview", "evim", "vimx",
                       "nex", "nvi"});
}

// awk's program text, from "-e"/"--source" or the first operand; why it cannot be read when
// it comes from elsewhere or an option is not known.
std::string awk_code(const Args& args) {
  constexpr std::string_view kCodeReason = "awk program runs commands, writes files or reads other files";
  // Options that take a value; those that load code from a file or write one rate as code
  // that cannot be read.
  static constexpr std::string_view kAwkValued = "vFW";
  static constexpr std::string_view kAwkLoads = "fiElopdD";
  static constexpr std::string_view kAwkFlags = "bcCghLMnNOPrsStV";
  std::string program;
  bool given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      if (!given && i + 1 < args.size()) program = args[i + 1];
      return program;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      const std::string_view n = a.substr(0, a.find('='));
      if (one_of(n, {"--source"})) {
        given = true;
        if (a.find('=') != std::string_view::npos) {
          program += a.substr(a.find('=') + 1);
        } else if (++i < args.size()) {
          program += args[i];
        }
        program += '\n';
        continue;
      }
      if (one_of(n, {"--assign", "--field-separator"})) {
        if (a.find('=') == std::string_view::npos) ++i;
        continue;
      }
      if (one_of(n, {"--characters-as-bytes", "--traditional", "--copyright", "--gen-pot", "--help", "--lint",
                     "--bignum", "--optimize", "--posix", "--re-interval", "--no-optimize", "--sandbox",
                     "--use-lc-numeric", "--version", "--non-decimal-data", "--csv"}))
        continue;
      return std::string(kCodeReason);
    }
    if (a.size() > 1 && a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        if (c == 'e') {
          given = true;
          program += k + 1 < a.size() ? std::string(a.substr(k + 1)) : (++i < args.size() ? args[i] : "");
          program += '\n';
          break;
        }
        if (kAwkValued.find(c) != std::string_view::npos) {
          if (k + 1 == a.size()) ++i;
          break;
        }
        if (kAwkLoads.find(c) != std::string_view::npos || kAwkFlags.find(c) == std::string_view::npos)
          return std::string(kCodeReason);
      }
      continue;
    }
    if (!given) program = a;
    break;
  }
  // A pipe, ">" (an output redirection cannot be told from a comparison without a full
  // parse), system, getline (from a command or another file) and gawk's "@" (indirect
  // calls, @include, @load) all reach beyond the input.
  if (program.find_first_of("|>@") != std::string::npos || program.find("system") != std::string::npos ||
      program.find("getline") != std::string::npos)
    return std::string(kCodeReason);
  return {};
}

std::string vim_code(const Args& args) {
  constexpr std::string_view kCodeReason = "Editor is given commands to run";
  // Options that neither run commands nor write a file of their own.
  static constexpr std::string_view kVimQuiet = "RnNbldAHFZmMrLyoOpgfvhCD0123456789";
  for (const auto& s : args) {
    const std::string_view a = s;
    if (a == "--") break;
    if (a.starts_with("+")) {
      if (std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      return std::string(kCodeReason);
    }
    if (a.starts_with("--")) {
      if (!one_of(a, {"--noplugin", "--version", "--help", "--clean", "--literal", "--nofork", "--not-a-term",
                      "--ttyfail"}))
        return std::string(kCodeReason);
      continue;
    }
    if (a.size() > 1 && a[0] == '-' &&
        !std::all_of(a.begin() + 1, a.end(), [](char c) { return kVimQuiet.find(c) != std::string_view::npos; }))
      return std::string(kCodeReason);
  }
  return {};
}

std::string emacs_code(const Args& args) {
  for (const auto& s : args) {
    const std::string_view a = s;
    if (a == "--") break;
    const std::string_view n = a.substr(0, a.find('='));
    if (one_of(n, {"--eval", "-eval", "--execute", "-execute", "-l", "--load", "-load", "-f", "--funcall", "-funcall",
                   "--batch", "-batch", "--script", "-script", "-x", "-u", "--user", "--init-directory"}))
      return "Editor is given code to run";
  }
  return {};
}

std::string make_code(const Args& args) {
  if (any_long_option(args, "--eval", 4) || any_bundle_has(args, 'E', "CfIoW"))
    return "make --eval runs the make code it is given";
  for (const auto& s : args) {
    const std::string_view a = s;
    if (a.starts_with("-")) continue;
    const auto eq = a.find('=');
    if (eq == std::string_view::npos) continue;
    // A variable given on the command line is expanded where the makefile uses it, and
    // SHELL names the program every recipe runs through.
    std::string_view var = a.substr(0, eq);
    while (!var.empty() && (var.back() == ':' || var.back() == '+' || var.back() == '?' || var.back() == '!' ||
                            var.back() == ' '))
      var.remove_suffix(1);
    if (a.substr(eq + 1).find_first_of("$`") != std::string_view::npos ||
        one_of(var, {"SHELL", ".SHELLFLAGS", "MAKESHELL"}))
      return "make variable given on the command line runs code";
  }
  return {};
}

std::string cmake_code(const Args& args) {
  if (has(args, "-P")) return "cmake -P runs a CMake script";
  if (arg_at(args, 0) == "-E" && one_of(arg_at(args, 1), {"env", "chdir", "time"}))
    return "cmake -E " + std::string(arg_at(args, 1)) + " runs a command";
  return {};
}

}  // namespace

std::string runs_given_code(std::string_view name, const Args& args) {
  if (is_awk(name)) return awk_code(args);
  if (is_vim(name)) return vim_code(args);
  if (one_of(name, {"emacs", "emacsclient"})) return emacs_code(args);
  if (one_of(name, {"make", "gmake"})) return make_code(args);
  if (name == "cmake") return cmake_code(args);
  return {};
}

}  // namespace bv::policy
