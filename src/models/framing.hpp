#pragma once
// A stranger's text inside a model prompt: file contents, listings, command output, page
// text. It goes between a "<<<" line and a ">>>" line, and no line of it can close that
// frame or start like one of the prompts' own lines ("User task:", "Tool read_file(…)
// returned:"): such a line is preceded by a backslash.
#include <cstddef>
#include <string>
#include <string_view>

namespace bv::framing {

// The text as lines a frame can hold: line breaks of every kind become "\n", and a line
// that starts (after any white space or invisible characters, in any letter case) like
// "<<<", ">>>" or one of the prompts' own phrases gets a leading backslash.
std::string content(std::string_view text);

// "<<<\n" + content(text) + "\n>>>".
std::string framed(std::string_view text);

// The text on one line: every line break becomes a space. For a stranger's text on a
// line the program writes (a name, a title, a path in a header).
std::string single_line(std::string_view text);

// A stranger's text quoted inside a sentence the program writes (a server's error text):
// between “ and ”, on one line (line breaks and control characters become spaces, runs of
// spaces one), without invisible format characters (direction overrides among them), its
// own curly double quotes made straight so it cannot close the quote, and cut to
// `max_chars` characters with "…". Empty when nothing visible remains.
std::string quoted_line(std::string_view text, std::size_t max_chars);

// Whether a line would read as a frame mark or as one of the prompts' own lines.
bool reads_as_prompt_line(std::string_view line);

}  // namespace bv::framing
