#include "changes/diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace bv::diff {
namespace {

namespace fs = std::filesystem;

std::string lines(int from, int to, const std::string& tag = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += tag + std::to_string(i) + "\n";
  return out;
}

// Lines 1..n with the given lines replaced by a changed text.
std::string with_changes(int n, std::vector<int> changed) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += (c ? "changed" : "line") + std::to_string(i) + "\n";
  }
  return out;
}

std::vector<std::string> hunk_headers(const std::string& d) {
  std::vector<std::string> out;
  std::istringstream in(d);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("@@")) out.push_back(l);
  return out;
}

TEST(UnifiedDiff, PartEdgeCases) {
  EXPECT_EQ(unified("f", "a\nb\n", "a\nb\n"), "");
  EXPECT_EQ(unified("f", "a\r\nb\r\n", "a\nb\n"), "");
  EXPECT_EQ(unified("f", "a\nb", "a\nb\n"), "");
  EXPECT_EQ(unified("f", std::nullopt, std::nullopt), "");
  EXPECT_EQ(unified("f", "", std::nullopt), "");

  EXPECT_EQ(unified("src/x.txt", std::nullopt, "a\nb\nc\n"),
            "--- /dev/null\n+++ b/src/x.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  EXPECT_EQ(unified("x", "a\nb\n", std::nullopt), "--- a/x\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n");
  EXPECT_EQ(unified("x", "", "a"), "--- a/x\n+++ b/x\n@@ -0,0 +1,1 @@\n+a\n");

  auto one = unified("f", lines(1, 20), with_changes(20, {10}));
  EXPECT_EQ(one, "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n line7\n line8\n line9\n-line10\n+changed10\n line11\n line12\n line13\n");

  EXPECT_EQ(hunk_headers(unified("f", lines(1, 30), with_changes(30, {10, 17}))),
            (std::vector<std::string>{"@@ -7,14 +7,14 @@"}));
  EXPECT_EQ(hunk_headers(unified("f", lines(1, 30), with_changes(30, {10, 18}))),
            (std::vector<std::string>{"@@ -7,7 +7,7 @@", "@@ -15,7 +15,7 @@"}));
  EXPECT_EQ(hunk_headers(unified("f", lines(1, 10), with_changes(10, {1}))),
            (std::vector<std::string>{"@@ -1,4 +1,4 @@"}));
  // A carriage return that ended a line is not written back.
  EXPECT_EQ(unified("f", "a\r\n", "b\r\n"), "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n+b\n");
}

TEST(UnifiedDiff, PairLimitSwitchesToPrefixAndSuffix) {
  // Changes far apart: the exact comparison keeps two hunks; above the pair limit they
  // become one block of deletions and one of insertions.
  auto exact = unified("f", lines(1, 2000), with_changes(2000, {10, 1990}));
  EXPECT_EQ(hunk_headers(exact), (std::vector<std::string>{"@@ -7,7 +7,7 @@", "@@ -1987,7 +1987,7 @@"}));
  auto cheap = unified("f", lines(1, 2001), with_changes(2001, {10, 1990}));
  EXPECT_EQ(hunk_headers(cheap), (std::vector<std::string>{"@@ -7,1987 +7,1987 @@"}));
  // Repeated lines where the exact answer differs from a prefix-and-suffix cut.
  auto ops = steps({"a", "x", "y"}, {"b", "x", "y", "x", "y"});
  std::string shape;
  for (auto& o : ops) shape += o.kind == OpKind::Equal ? '=' : o.kind == OpKind::Delete ? '-' : '+';
  EXPECT_EQ(shape, "-+==++");
}

// ---------------------------------------------------------------------------
// Against git, run without any user or system configuration.

class AgainstGit : public ::testing::Test {
protected:
  process::Result git(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    process::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = tmp_.path();
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(), "GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_CONFIG_GLOBAL=/dev/null", "LC_ALL=C"};
    cmd.input = std::move(input);
    return process::run(std::move(cmd));
  }

  std::string git_diff(const std::string& old_text, const std::string& new_text, bool minimal = false) {
    tmp_.write("old", old_text);
    tmp_.write("new", new_text);
    std::vector<std::string> args = {"diff", "--no-index", "--no-color", "-U3"};
    if (minimal) args.push_back("--minimal");
    args.insert(args.end(), {"old", "new"});
    auto r = git(args);
    EXPECT_TRUE(r.exit_code && *r.exit_code <= 1) << r.err;
    return r.out;
  }

  // git's hunks without its header, text after "@@", omitted counts or missing-newline notes.
  static std::string normalise_git(const std::string& d) {
    std::string out;
    std::istringstream in(d);
    bool body = false;
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("@@ ")) {
        body = true;
        auto end = l.find(" @@", 3);
        std::istringstream h(l.substr(3, end - 3));
        std::string o, n;
        h >> o >> n;
        if (o.find(',') == std::string::npos) o += ",1";
        if (n.find(',') == std::string::npos) n += ",1";
        out += "@@ " + o + " " + n + " @@\n";
        continue;
      }
      if (!body || l.starts_with("\\ ")) continue;
      out += l + "\n";
    }
    return out;
  }

  static std::string body(const std::string& d) {
    auto pos = d.find("\n+++ ");
    if (pos == std::string::npos) return d;
    return d.substr(d.find('\n', pos + 1) + 1);
  }

  test::TempDir tmp_;
};

// Unique lines 1..n of the old file; the new file deletes some blocks and inserts or
// replaces others with fresh lines.
std::pair<std::string, std::string> unique_pair(std::mt19937& rng, int n) {
  std::string o, nw;
  int fresh = 0;
  std::uniform_int_distribution<int> pick(0, 9), len(1, 4);
  for (int i = 1; i <= n;) {
    int k = len(rng);
    int what = pick(rng);
    std::string block;
    for (int j = 0; j < k && i <= n; ++j, ++i) block += "old" + std::to_string(i) + "\n";
    o += block;
    if (what == 0) continue;  // deleted
    std::string ins;
    for (int j = 0; j < len(rng); ++j) ins += "new" + std::to_string(++fresh) + "\n";
    if (what == 1) nw += ins;                     // replaced
    else if (what == 2) nw += block + ins;        // inserted after
    else nw += block;                             // kept
  }
  return {o, nw};
}

TEST_F(AgainstGit, UniqueLinePairsMatchByteForByte) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", lines(1, 3)},
      {lines(1, 3), ""},
      {lines(1, 5), with_changes(5, {1})},
      {lines(1, 5), with_changes(5, {5})},
      {lines(1, 30), with_changes(30, {10, 17})},
      {lines(1, 30), with_changes(30, {10, 18})},
      {lines(1, 8), lines(1, 2) + lines(6, 8)},
      {lines(1, 4), lines(1, 4) + "added\n"},
  };
  // Absent files against git's /dev/null side.
  tmp_.write("added", lines(1, 3));
  auto r = git({"diff", "--no-index", "--no-color", "-U3", "/dev/null", "added"});
  EXPECT_EQ(body(unified("f", std::nullopt, lines(1, 3))), normalise_git(r.out));
  r = git({"diff", "--no-index", "--no-color", "-U3", "added", "/dev/null"});
  EXPECT_EQ(body(unified("f", lines(1, 3), std::nullopt)), normalise_git(r.out));

  std::mt19937 rng(7);
  for (int k = 0; k < 40; ++k) cases.push_back(unique_pair(rng, 5 + k * 3));
  for (const auto& [o, n] : cases) {
    auto ours = unified("f", o, n);
    EXPECT_EQ(body(ours), normalise_git(git_diff(o, n))) << "old:\n" << o << "new:\n" << n;
  }
}

TEST_F(AgainstGit, LineEndingsFollowTheLineFeedForm) {
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  auto chop = [](std::string s) { return s.substr(0, s.size() - 1); };
  const std::string o = lines(1, 12), n = with_changes(12, {3, 11});
  const std::string expected = normalise_git(git_diff(o, n));
  EXPECT_EQ(body(unified("f", crlf(o), crlf(n))), expected);
  EXPECT_EQ(body(unified("f", chop(o), chop(n))), expected);
  EXPECT_EQ(body(unified("f", crlf(o), n)), expected);
  EXPECT_EQ(unified("f", crlf(o), chop(o)), "");
}

TEST_F(AgainstGit, RepeatedLinesApplyAndMatchMinimalCounts) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> alpha(0, 3), len(0, 40);
  auto random_text = [&] {
    std::string s;
    for (int i = len(rng); i > 0; --i) s += std::string(1, static_cast<char>('a' + alpha(rng))) + "\n";
    return s;
  };
  auto counts = [](const std::string& d) {
    std::pair<int, int> c{0, 0};
    std::istringstream in(d);
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("---") || l.starts_with("+++")) continue;
      if (l.starts_with("-")) ++c.first;
      if (l.starts_with("+")) ++c.second;
    }
    return c;
  };
  for (int k = 0; k < 40; ++k) {
    std::string o = random_text(), n = random_text();
    if (o.empty()) o = "a\n";
    auto ours = unified("f", o, n);
    tmp_.write("f", o);
    if (!ours.empty()) {
      auto r = git({"apply", "-"}, ours);
      ASSERT_TRUE(r.success()) << r.err << ours;
    }
    EXPECT_EQ(test::read_file(tmp_ / "f"), n) << ours;
    EXPECT_EQ(counts(body(ours)), counts(normalise_git(git_diff(o, n, true))));
  }
}

// ---------------------------------------------------------------------------
// Checks

TEST(DiffReview, EdgeCases) {
  using Issues = std::vector<DiffIssue>;
  auto n_lines = [](int n) { return lines(1, n); };
  const std::string secret = "const key = \"AKIAIOSFODNN7EXAMPLE\";\n";
  struct Case {
    std::string path;
    std::optional<std::string> old_text, new_text;
    Issues expected;
  };
  const std::string gen = "Generated or dependency file changed";
  std::vector<Case> cases = {
      {"web/dist/app.js", "", "", {{"web/dist/app.js", gen, 0, true}}},
      {"dist/index.html", std::nullopt, std::nullopt, {{"dist/index.html", gen, 0, true}}},
      {"Node_Modules/x/index.js", "", "", {{"Node_Modules/x/index.js", gen, 0, true}}},
      {"app.min.js", "", "", {{"app.min.js", gen, 0, true}}},
      {"a/build/x.js.map", "", "", {{"a/build/x.js.map", gen, 0, true}}},
      {"distribution/a.txt", "", "", {}},
      {"src/build.rs", "", "", {}},
      {"a.txt", n_lines(6), std::nullopt, {{"a.txt", "Deletes an existing file with 6 lines", 0, false}}},
      {"a.txt", n_lines(5), std::nullopt, {}},
      {"a.txt", n_lines(40), n_lines(1), {}},
      {"a.txt", n_lines(41), n_lines(10),
       {{"a.txt", "File shrank from 41 to 10 lines; check for accidental deletion", 0, false}}},
      {"a.txt", n_lines(41), n_lines(11), {}},
      {"a.txt", std::nullopt, "    <<<<<<< feature\n<<<<<<<\n======= x\n  =======\n>>>>>>> main\n",
       {{"a.txt", "Merge conflict marker", 1, true},
        {"a.txt", "Merge conflict marker", 4, true},
        {"a.txt", "Merge conflict marker", 5, true}}},
      // A line already present anywhere in the old text is not checked.
      {"src/a.js", "x\nconsole.log(1)\n", "console.log(1)\ny\n", {}},
      {"src/config.js", "", secret, {{"src/config.js", "Added line appears to contain a secret value", 1, true}}},
      {"config.example", "", secret, {}},
      {"tests/fixture.js", "", secret, {}},
      {"src/a.js", "", "  console.log(x)\nfoo console.log(x)\n\tdebugger;\nprint(\"DEBUG x\")\n",
       {{"src/a.js", "Debug output left in code", 1, false},
        {"src/a.js", "Debug output left in code", 3, false},
        {"src/a.js", "Debug output left in code", 4, false}}},
      {"src/test_a.js", "", "console.log(x)\n", {}},
      {"a.txt", "", "a \nb\nc\t\nd \n",
       {{"a.txt", "Trailing whitespace", 1, false},
        {"a.txt", "Trailing whitespace", 3, false},
        {"a.txt", "Trailing whitespace", 4, false}}},
      {"a.txt", "", "<<<<<<< x \nb \nc \nd \n",
       {{"a.txt", "Merge conflict marker", 1, true}, {"a.txt", "4 lines with trailing whitespace", 0, false}}},
      // Every line of a new file counts as added; CRLF endings are not trailing whitespace.
      {"a.txt", std::nullopt, "ok\r\nx \r\n", {{"a.txt", "Trailing whitespace", 2, false}}},
  };
  for (const auto& c : cases) {
    auto got = review(c.path, c.old_text ? std::optional<std::string_view>(*c.old_text) : std::nullopt,
                      c.new_text ? std::optional<std::string_view>(*c.new_text) : std::nullopt);
    Json g = Json::array(), e = Json::array();
    for (auto& i : got) g.push_back(i.to_json());
    for (auto& i : c.expected) e.push_back(i.to_json());
    EXPECT_EQ(g.dump(), e.dump()) << c.path;
  }
}

}  // namespace
}  // namespace bv::diff
