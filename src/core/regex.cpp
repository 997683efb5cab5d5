/*
 * Rewrites patterns and replacement text into RE2's syntax, then compiles, searches and replaces
 * through RE2. A pattern goes through translate() into the Regex constructor, which ends with
 * either a compiled engine or an error text, and the query methods treat a missing engine as "no
 * match". for_each() repeats find() over the text and find_all() collects what it reports, while
 * replacement runs on RE2's own loop. PatternTable delays compilation to the first get() and
 * aborts the process on a bad pattern.
 */
#include "core/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace bv::regex {
namespace {

// \w: Alphabetic (letters, letter numbers, Other_Alphabetic outside the marks), marks,
// decimal digits, connector punctuation and the two join controls.
constexpr std::string_view kWordBody =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}"
    "\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

// \s: exactly the White_Space property.
constexpr std::string_view kSpaceBody =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// \S as positive ranges (the complement of White_Space), so it can join a bracket class.
constexpr std::string_view kNonSpaceBody =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}"
    "\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}"
    "\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

RE2::Options engine_options() {
  RE2::Options o;
  // A rejected pattern is reported through error() instead, so RE2 prints nothing itself.
  o.set_log_errors(false);
  // 32 MiB budget per pattern, shared by the compiled program and its matching caches; a pattern
  // whose program does not fit fails to compile.
  o.set_max_mem(32 << 20);
  return o;
}

}  // namespace

std::optional<std::string> translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 64);
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\' && i + 1 < n) {
      const char d = p[i + 1];
      if (d == 'Q') {  // quoted literal text up to \E: copied as is
        // Without this jump the `\w` in `\Qa\wb\E` would be expanded although it is literal there.
        // With no `\E` the quote runs to the end of the pattern.
        const std::size_t e = p.find("\\E", i + 2);
        const std::size_t stop = e == std::string_view::npos ? n : e + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      switch (d) {
        case 'w': out.append("[").append(kWordBody).append("]"); break;
        case 'W': out.append("[^").append(kWordBody).append("]"); break;
        case 's': out.append("[").append(kSpaceBody).append("]"); break;
        case 'S': out.append("[^").append(kSpaceBody).append("]"); break;
        // Both characters are taken together, so in `\\w` the second backslash cannot start a
        // `\w`, and `\[` does not open a bracket class.
        default: out.push_back(c); out.push_back(d); break;
      }
      i += 2;
      continue;
    }
    if (c != '[') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Bracket class: copy through its closing bracket, splicing class bodies in.
    out.push_back('[');
    ++i;
    if (i < n && p[i] == '^') out.push_back(p[i++]);
    if (i < n && p[i] == ']') out.push_back(p[i++]);  // a leading ] is literal
    while (i < n && p[i] != ']') {
      if (p[i] == '\\' && i + 1 < n) {
        switch (p[i + 1]) {
          case 'w': out.append(kWordBody); break;
          case 's': out.append(kSpaceBody); break;
          case 'S': out.append(kNonSpaceBody); break;
          // A negated set cannot be spliced into a larger class, and unlike `\S` there is no table
          // of positive ranges for it.
          case 'W': return std::nullopt;
          default: out.append(p.substr(i, 2)); break;
        }
        i += 2;
      } else if (p[i] == '[' && i + 1 < n && p[i + 1] == ':') {
        // A named class is copied whole, so that the first `]` in `[[:alpha:]_]` does not end the
        // outer class.
        const std::size_t e = p.find(":]", i + 2);
        const std::size_t stop = e == std::string_view::npos ? n : e + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
      } else {
        out.push_back(p[i++]);
      }
    }
    // An unclosed class has no bracket to copy here; it reaches RE2 as written and is rejected
    // there.
    if (i < n) out.push_back(p[i++]);
  }
  return out;
}

std::string to_rewrite(std::string_view r) {
  std::string out;
  out.reserve(r.size() + 8);
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '\\') {
      // RE2 reads a backslash in a rewrite string as an escape, so a literal one is doubled.
      out.append("\\\\");
    } else if (r[i] == '$' && i + 3 < r.size() && r[i + 1] == '{' && r[i + 2] >= '0' &&
               r[i + 2] <= '9' && r[i + 3] == '}') {
      // `${1}` becomes `\1`. `$1` and `${12}` do not fit the four-character form and stay literal
      // text.
      out.push_back('\\');
      out.push_back(r[i + 2]);
      i += 3;
    } else {
      out.push_back(r[i]);
    }
  }
  return out;
}

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  const auto translated = translate(pattern);
  if (!translated) {
    error_ = "\\W is not supported inside a bracket class";
    return;
  }
  auto re = std::make_shared<const RE2>(*translated, engine_options());
  if (!re->ok()) {
    error_ = re->error();
    return;
  }
  // Set only on success, so re_ is null exactly when error_ holds a text. Copies of a Regex share
  // this one engine.
  re_ = std::move(re);
}

std::size_t Regex::group_count() const {
  return re_ ? static_cast<std::size_t>(re_->NumberOfCapturingGroups()) : 0;
}

bool Regex::search(std::string_view text) const {
  return re_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

// The groups are views into `text`, so the caller must keep that buffer alive and unchanged while
// using the Match.
std::optional<Match> Regex::find(std::string_view text, std::size_t from) const {
  if (!re_ || from > text.size()) return std::nullopt;
  const int groups = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
  // The whole text is passed with a start offset, not a cut-off tail, so `^` and `\b` still see
  // what precedes `from`, and offsets count from the start of the text.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                  sub.data(), groups)) {
    return std::nullopt;
  }
  Match m;
  m.groups_.reserve(sub.size());
  for (const auto& s : sub) {
    // RE2 leaves a group that did not take part with a null pointer; an empty
    // group that did take part points into the text.
    if (s.data() == nullptr) {
      m.groups_.emplace_back(std::nullopt);
    } else {
      m.groups_.emplace_back(std::string_view(s.data(), s.size()));
    }
  }
  m.begin_ = static_cast<std::size_t>(sub[0].data() - text.data());
  return m;
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::find_span(std::string_view text,
                                                                     std::size_t from) const {
  if (!re_ || from > text.size()) return std::nullopt;
  re2::StringPiece whole;
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &whole, 1)) {
    return std::nullopt;
  }
  const auto begin = static_cast<std::size_t>(whole.data() - text.data());
  return std::make_pair(begin, begin + whole.size());
}

// For `a*` on "baac" this reports the empty match at 0, "aa" at 1 to 3 and the empty match at 4;
// the empty one at 3 is skipped because "aa" just ended there.
void Regex::for_each(std::string_view text, const std::function<void(const Match&)>& fn) const {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pos = 0;
  std::size_t last_end = kNone;
  auto step = [&](std::size_t at) {
    // Advance past one character (ill-formed bytes one at a time).
    if (at >= text.size()) return text.size() + 1;
    // The lead byte gives the length: 0xC3 moves two bytes, a stray continuation byte one. The
    // result is capped at the end of the text for a truncated character.
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(at + len, text.size());
  };
  while (pos <= text.size()) {
    auto m = find(text, pos);
    if (!m) break;
    const bool empty = m->begin() == m->end();
    if (empty && m->begin() == last_end) {  // no empty match right after a match
      pos = step(m->begin());
      continue;
    }
    fn(*m);
    last_end = m->end();
    // An empty match must push pos forward or the loop would never end; at the end of the text
    // step() returns size + 1, which stops it.
    pos = empty ? step(m->end()) : m->end();
  }
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  for_each(text, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::size_t Regex::replace_all(std::string& text, std::string_view replacement) const {
  if (!re_) return 0;
  const std::string rewrite = to_rewrite(replacement);
  std::string why;
  // Rejects a reference to a group the pattern lacks, such as `${3}` with one group, before the
  // text is touched.
  if (!re_->CheckRewriteString(rewrite, &why)) throw std::invalid_argument(why);
  return static_cast<std::size_t>(RE2::GlobalReplace(&text, *re_, rewrite));
}

std::string Regex::replaced(std::string_view text, std::string_view replacement) const {
  std::string out(text);
  replace_all(out, replacement);
  return out;
}

Regex must_compile(std::string_view pattern, std::string_view fatal_message) {
  Regex re(pattern);
  if (!re.ok()) {
    // The precision bounds the print, since a string_view need not end in a NUL.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(fatal_message.size()), fatal_message.data(),
                 re.error().c_str());
    std::abort();
  }
  return re;
}

// Copies the patterns but compiles none, so a bad one aborts at the first get(), not here.
PatternTable::PatternTable(std::string fatal_message, std::initializer_list<std::string_view> patterns)
    : fatal_message_(std::move(fatal_message)), sources_(patterns.begin(), patterns.end()) {}

const std::vector<Regex>& PatternTable::get() const {
  // The list is built aside and moved in when complete; if building throws, compiled_ stays empty
  // and the next call tries again.
  std::call_once(once_, [this] {
    std::vector<Regex> built;
    built.reserve(sources_.size());
    for (const auto& s : sources_) built.push_back(must_compile(s, fatal_message_));
    compiled_ = std::move(built);
  });
  return compiled_;
}

}  // namespace bv::regex
