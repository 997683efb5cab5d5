#pragma once
// Programs that run another program, or code given in their arguments. A wrapper
// (timeout, nice, stdbuf, ...) is rated by the command it runs; one whose command cannot be
// read, and awk, editors, make and cmake given code to run, rate as a shell.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/command_arguments.hpp"

namespace bv::policy {

// Whether the program, known by its name, only runs the command that follows its own
// options.
bool is_wrapper(std::string_view name);

struct WrappedCommand {
  // Where the command it runs starts in the arguments; nothing when it runs none.
  std::optional<std::size_t> program_at;
  // Why the command it runs cannot be read (an option it does not know, a shell line);
  // empty when it can.
  std::string unreadable;
  // A wrapper's own option writes a file ("time -o").
  bool writes = false;
};

// Reads a wrapper's options, as its getopt does: they end at the first operand.
WrappedCommand read_wrapper(std::string_view name, const Args& args);

// Why the program runs code given in its arguments that the policy cannot read (awk's
// system, pipes, getline and redirections; an editor's commands; make --eval; cmake -P and
// -E env); empty when it does not.
std::string runs_given_code(std::string_view name, const Args& args);

// Where an awk command line holds its program text ("-e", "--source" or the first
// operand): text that is code, never a path. Empty for any other program.
std::vector<std::size_t> awk_program_arguments(std::string_view name, const Args& args);

}  // namespace bv::policy
