/*
 * Compares two versions of a file's text line by line, renders the difference as unified-diff
 * text, and separately screens a change for signs of trouble such as conflict markers or secrets.
 * Both paths start at split_lines, whose lines are views into the caller's texts, so those texts
 * must outlive the lines and the ops built from them. unified sends the lines through steps, which
 * picks an exact comparison or a cheaper one by size, and then groups the ops into hunks. review
 * does not use the ops: it looks up the new lines in a set of the old ones.
 */
#include "changes/diff.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "core/redact.hpp"

namespace bv::diff {

// Line endings are dropped here, so a change from CRLF to LF, or of the final line feed alone,
// yields no difference. "a\r\n\nb" gives "a", "" and "b"; a carriage return that ends the text
// with no line feed after it stays in its line.
std::vector<std::string_view> split_lines(std::optional<std::string_view> text) {
  std::vector<std::string_view> lines;
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

namespace {

// Counts above `a` × `b` pairs, with an overflowing product counted as above.
bool above_limit(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it. A zero count skips the division and
  // gives a product of 0, which is within the limit.
  if (a != 0 && b > UINT64_MAX / a) return true;
  return a * b > kExactPairLimit;
}

// Keeps the common head and tail and reports what lies between as deleted, then inserted. Old A B
// C D against new A X D has p = 1 and s = 1: A kept, B and C deleted, X inserted, D kept, which is
// 4 + 3 - 1 - 1 = 5 ops.
std::vector<Op> prefix_suffix(const std::vector<std::string_view>& o, const std::vector<std::string_view>& n) {
  const std::size_t lo = o.size(), ln = n.size();
  std::size_t p = 0;
  while (p < std::min(lo, ln) && o[p] == n[p]) ++p;
  // The suffix must not reach into the prefix, or a line would count twice. For old A A against
  // new A the prefix takes the one new line, s stays 0 and the second old A becomes a deletion.
  std::size_t s = 0;
  while (p + s < lo && p + s < ln && o[lo - 1 - s] == n[ln - 1 - s]) ++s;
  std::vector<Op> out;
  out.reserve(lo + ln - p - s);
  for (std::size_t i = 0; i < p; ++i) out.push_back({OpKind::Equal, o[i]});
  for (std::size_t i = p; i < lo - s; ++i) out.push_back({OpKind::Delete, o[i]});
  for (std::size_t j = p; j < ln - s; ++j) out.push_back({OpKind::Insert, n[j]});
  for (std::size_t i = lo - s; i < lo; ++i) out.push_back({OpKind::Equal, o[i]});
  return out;
}

std::vector<Op> exact(const std::vector<std::string_view>& o, const std::vector<std::string_view>& n) {
  // The walk takes equal lines greedily, so a common prefix gives the same steps without
  // its rows in the table. (A common suffix does not: it changes the tie decisions.)
  std::size_t p = 0;
  while (p < std::min(o.size(), n.size()) && o[p] == n[p]) ++p;
  std::vector<Op> out;
  out.reserve(o.size() + n.size());
  for (std::size_t i = 0; i < p; ++i) out.push_back({OpKind::Equal, o[i]});

  // Lines interned to integers: the table loop compares numbers, not strings.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(o.size() + n.size() - 2 * p);
  // An unseen line gets the map's current size as its number and a repeated one keeps its first,
  // so numbers are equal exactly when the lines are.
  auto intern = [&](std::string_view l) { return ids.try_emplace(l, static_cast<std::uint32_t>(ids.size())).first->second; };
  const std::size_t a = o.size() - p, b = n.size() - p;
  std::vector<std::uint32_t> oi(a), ni(b);
  for (std::size_t i = 0; i < a; ++i) oi[i] = intern(o[p + i]);
  for (std::size_t j = 0; j < b; ++j) ni[j] = intern(n[p + j]);

  // Within the pair limit the shorter side has at most 2,000 lines, so every count fits in
  // 16 bits: half the memory of 32-bit counts.
  const std::size_t w = b + 1;
  // L[i * w + j] is the length of the longest common subsequence of the old lines from i and the
  // new lines from j, both counted after the prefix. The extra last row and column stay zero: one
  // side has no lines left there.
  std::vector<std::uint16_t> L((a + 1) * w, 0);
  // Filled from the end because a cell reads the row below and the cell to its right; the walk can
  // then run forwards.
  for (std::size_t i = a; i-- > 0;) {
    std::uint16_t* row = &L[i * w];
    const std::uint16_t* below = &L[(i + 1) * w];
    const std::uint32_t oid = oi[i];
    for (std::size_t j = b; j-- > 0;)
      row[j] = oid == ni[j] ? static_cast<std::uint16_t>(below[j + 1] + 1) : std::max(below[j], row[j + 1]);
  }
  std::size_t i = 0, j = 0;
  // Each step goes where more common lines remain, and a tie deletes first. For old A B against
  // new B A both cells hold 1, so A is deleted, B kept and A inserted.
  while (i < a && j < b) {
    if (oi[i] == ni[j]) {
      out.push_back({OpKind::Equal, o[p + i]});
      ++i, ++j;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
      out.push_back({OpKind::Delete, o[p + i++]});
    } else {
      out.push_back({OpKind::Insert, n[p + j++]});
    }
  }
  for (; i < a; ++i) out.push_back({OpKind::Delete, o[p + i]});
  for (; j < b; ++j) out.push_back({OpKind::Insert, n[p + j]});
  return out;
}

}  // namespace

// 2,000 by 2,000 lines is exactly the limit and still compared exactly; 2,001 by 2,000 falls back.
std::vector<Op> steps(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines) {
  if (above_limit(old_lines.size(), new_lines.size())) return prefix_suffix(old_lines, new_lines);
  return exact(old_lines, new_lines);
}

std::string unified(std::string_view path, std::optional<std::string_view> old_text,
                    std::optional<std::string_view> new_text) {
  // The line vectors are temporaries, but the ops view the caller's texts and stay valid after
  // them.
  const auto ops = steps(split_lines(old_text), split_lines(new_text));
  struct Hunk {
    std::size_t first, last;
  };
  std::vector<Hunk> hunks;
  const std::size_t count = ops.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (ops[k].kind == OpKind::Equal) continue;
    // A change at op 10 spans ops 7 to 13. One at 17 starts at 14, which touches that hunk and
    // extends it to 20; one at 18 starts at 15 and opens a new hunk.
    std::size_t start = k >= 3 ? k - 3 : 0;
    std::size_t end = std::min(k + 3, count - 1);
    if (!hunks.empty() && start <= hunks.back().last + 1)
      hunks.back().last = end;
    else
      hunks.push_back({start, end});
  }
  if (hunks.empty()) return {};

  std::string out;
  std::size_t size = 64 + 2 * path.size();
  for (const auto& h : hunks)
    for (std::size_t k = h.first; k <= h.last; ++k) size += ops[k].line.size() + 2;
  out.reserve(size + 40 * hunks.size());
  out += "--- ";
  out += old_text ? "a/" + std::string(path) : std::string("/dev/null");
  out += "\n+++ ";
  out += new_text ? "b/" + std::string(path) : std::string("/dev/null");
  out += '\n';

  // These totals run on across hunks: pos stops at a hunk's first op, and the next round counts
  // that hunk's own lines before the gap after it.
  std::size_t old_before = 0, new_before = 0, pos = 0;
  for (const auto& h : hunks) {
    for (; pos < h.first; ++pos) {
      if (ops[pos].kind != OpKind::Insert) ++old_before;
      if (ops[pos].kind != OpKind::Delete) ++new_before;
    }
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t k = h.first; k <= h.last; ++k) {
      if (ops[k].kind != OpKind::Insert) ++old_count;
      if (ops[k].kind != OpKind::Delete) ++new_count;
    }
    // A side with no lines in the hunk names the line before it, so a new file of two lines gets
    // "@@ -0,0 +1,2 @@".
    std::size_t old_start = old_before + 1 - (old_count == 0 ? 1 : 0);
    std::size_t new_start = new_before + 1 - (new_count == 0 ? 1 : 0);
    out += "@@ -" + std::to_string(old_start) + "," + std::to_string(old_count) + " +" + std::to_string(new_start) +
           "," + std::to_string(new_count) + " @@\n";
    for (std::size_t k = h.first; k <= h.last; ++k) {
      out += ops[k].kind == OpKind::Equal ? ' ' : ops[k].kind == OpKind::Delete ? '-' : '+';
      out += ops[k].line;
      out += '\n';
    }
  }
  return out;
}

Json DiffIssue::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["message"] = message;
  j["line"] = line;
  j["blocking"] = blocking;
  return j;
}

namespace {

constexpr std::string_view kGeneratedDirs[] = {"dist/", "build/", "node_modules/", "target/", ".next/", "coverage/"};
constexpr std::string_view kDebugPrefixes[] = {
    "console.log(", "debugger;", "dbg!(", "println!(\"debug", "print(\"DEBUG", "binding.pry", "var_dump(",
};
constexpr std::string_view kTrailing = "Trailing whitespace";

// Expects a lowercased path. The slashes make a whole folder name match: "src/build/a" is
// generated, "rebuild/a" is not.
bool is_generated(std::string_view lower) {
  for (auto dir : kGeneratedDirs) {
    if (lower.starts_with(dir)) return true;
    if (lower.find("/" + std::string(dir)) != std::string_view::npos) return true;
  }
  return lower.ends_with(".map") || lower.ends_with(".min.js");
}

bool is_conflict_marker(std::string_view line) {
  std::string_view rest = text::trim_start(line);
  return rest.starts_with("<<<<<<< ") || rest.starts_with(">>>>>>> ") || rest == "=======";
}

bool is_debug_output(std::string_view line) {
  std::string_view rest = text::trim_start(line);
  for (auto prefix : kDebugPrefixes)
    if (rest.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::vector<DiffIssue> review(std::string_view path, std::optional<std::string_view> old_text,
                              std::optional<std::string_view> new_text) {
  std::vector<DiffIssue> issues;
  const std::string lower = text::to_lower(path);
  auto add = [&](std::string message, std::uint64_t line, bool blocking) {
    issues.push_back({std::string(path), std::move(message), line, blocking});
  };
  if (is_generated(lower)) add("Generated or dependency file changed", 0, true);

  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  // A new file skips the size checks. For 41 old lines, 10 new ones are reported (40 < 41) and 11
  // are not (44).
  if (old_text) {
    if (!new_text) {
      if (old_lines.size() >= 6) add("Deletes an existing file with " + std::to_string(old_lines.size()) + " lines", 0, false);
    } else if (old_lines.size() >= 41 && 4 * new_lines.size() < old_lines.size()) {
      add("File shrank from " + std::to_string(old_lines.size()) + " to " + std::to_string(new_lines.size()) +
              " lines; check for accidental deletion",
          0, false);
    }
  }

  const bool secrets_expected = lower.ends_with(".example") || lower.find("test") != std::string::npos;
  const bool debug_expected = lower.find("test") != std::string::npos;
  // Membership ignores position and count, so a moved or repeated old line is not reported, while
  // one with new indentation is checked as added.
  std::unordered_set<std::string_view> known(old_lines.begin(), old_lines.end());
  std::uint64_t trailing = 0;
  for (std::size_t k = 0; k < new_lines.size(); ++k) {
    const std::string_view line = new_lines[k];
    if (known.contains(line)) continue;
    const std::uint64_t number = k + 1;
    if (is_conflict_marker(line)) add("Merge conflict marker", number, true);
    if (!secrets_expected && redact::redact(line) != line) add("Added line appears to contain a secret value", number, true);
    if (!debug_expected && is_debug_output(line)) add("Debug output left in code", number, false);
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      add(std::string(kTrailing), number, false);
      ++trailing;
    }
  }
  // Three such lines stay separate issues; from four on, one whole-file issue replaces them.
  // Erasing goes by message text, so both places must use kTrailing.
  if (trailing >= 4) {
    std::erase_if(issues, [](const DiffIssue& d) { return d.message == kTrailing; });
    add(std::to_string(trailing) + " lines with trailing whitespace", 0, false);
  }
  return issues;
}

}  // namespace bv::diff
