#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

// Regular expressions over RE2 (linear time, leftmost-first) with a Perl/Rust-like
// dialect: `\w`, `\s` and `\S` are Unicode classes (White_Space, and Alphabetic, marks,
// decimal digits, connector punctuation, joiners), also inside bracket classes.
// `\b`, `\B` and `\d` stay ASCII: RE2 cannot express a Unicode word boundary without
// look-around, and an ASCII boundary only ever admits more matches.
namespace bv::regex {

// Rewrites `\w`, `\s`, `\S` (and `\W` outside brackets) to explicit Unicode classes.
// Returns nullopt for a form that cannot be expressed (`\W` inside a bracket class).
std::optional<std::string> translate(std::string_view pattern);

// Converts a replacement in which `${N}` (N a single digit) names capture group N into
// an RE2 rewrite string; every other character is literal.
std::string to_rewrite(std::string_view replacement);

// One match: group 0 is the whole match. A group that did not take part is nullopt,
// which is not the same as a group that matched the empty text.
class Match {
public:
  std::size_t size() const { return groups_.size(); }
  bool participated(std::size_t i) const { return i < groups_.size() && groups_[i].has_value(); }
  // The group's text, empty when it did not take part.
  std::string_view group(std::size_t i) const {
    return participated(i) ? *groups_[i] : std::string_view{};
  }
  std::string_view operator[](std::size_t i) const { return group(i); }
  // Byte offsets of the whole match in the searched text.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return begin_ + group(0).size(); }

private:
  friend class Regex;
  std::vector<std::optional<std::string_view>> groups_;
  std::size_t begin_ = 0;
};

class Regex {
public:
  // Compiles the translated pattern; check ok() before use.
  explicit Regex(std::string_view pattern);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const;

  // Whether the pattern matches anywhere in text.
  bool search(std::string_view text) const;
  // The leftmost match starting at or after byte offset `from`.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Where that match begins and ends, without its groups: the matching engine alone finds
  // these, while groups cost a second pass over each match.
  std::optional<std::pair<std::size_t, std::size_t>> find_span(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, left to right (an empty match advances one character).
  void for_each(std::string_view text, const std::function<void(const Match&)>& fn) const;
  std::vector<Match> find_all(std::string_view text) const;

  // Replaces every non-overlapping match; `replacement` uses `${N}` group references
  // (a group that did not take part expands to nothing). Returns the number of matches
  // replaced; text is left untouched when there is none.
  std::size_t replace_all(std::string& text, std::string_view replacement) const;
  std::string replaced(std::string_view text, std::string_view replacement) const;

  const re2::RE2& engine() const { return *re_; }

private:
  std::string pattern_;
  std::string error_;
  std::shared_ptr<const re2::RE2> re_;
};

// Compiles a fixed pattern; failure is a programming error: the process stops with
// `fatal_message` on standard error.
Regex must_compile(std::string_view pattern, std::string_view fatal_message);

// A fixed list of patterns compiled together on first use, exactly once, even when
// several threads ask at the same moment; afterwards it is only read.
class PatternTable {
public:
  PatternTable(std::string fatal_message, std::initializer_list<std::string_view> patterns);
  PatternTable(const PatternTable&) = delete;
  PatternTable& operator=(const PatternTable&) = delete;

  const std::vector<Regex>& get() const;
  const Regex& operator[](std::size_t i) const { return get()[i]; }
  std::size_t size() const { return sources_.size(); }

private:
  std::string fatal_message_;
  std::vector<std::string> sources_;
  mutable std::once_flag once_;
  mutable std::vector<Regex> compiled_;
};

}  // namespace bv::regex
