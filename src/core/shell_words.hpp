#pragma once
#include <string>
#include <string_view>
#include <vector>

// A program and its arguments written for a person to read, with each argument's
// boundaries kept the way a POSIX shell would read them.
namespace bv::shell_words {

// One argument as one shell word: empty, or holding white space, quotes, '#', controls or
// another shell character, it is single-quoted ('\'' for a quote inside).
std::string word(std::string_view arg);

// The program and its arguments on one line, each written as `word` writes it.
std::string line(std::string_view program, const std::vector<std::string>& args);

}  // namespace bv::shell_words
