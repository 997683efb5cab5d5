#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace {

using bv::redact::contains_secret;
using bv::redact::redact;

const std::string M = "<REDACTED_PRESENT>";

// Test tokens are assembled at run time so the source holds no token-shaped literal.
std::string rep(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(Redact, EdgeCases) {
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nAmEwggJdAgEAAoGBALw=\n";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"nothing secret here, just text", "nothing secret here, just text"},
      // Rule 2 takes the credential, then rule 4 takes the scheme word as the label's value.
      {"Authorization: Bearer abcdefgh", "Authorization: " + M + " " + M},
      {"Authorization: Bearer abc1234", "Authorization: " + M + " abc1234"},
      {"authorization:basic dXNlcjpwYXNz", "authorization:" + M + " " + M},
      // Rule 3 needs 16 credential characters.
      {"header bearer " + rep('a', 15), "header bearer " + rep('a', 15)},
      {"header bearer " + rep('a', 16) + " tail", "header bearer " + M + " tail"},
      // Labelled values: quotes go with the value; export and comments stay.
      {R"(API_KEY="abc def ghi")", "API_KEY=" + M},
      {"db_password = 'p@ss w0rd' # keep", "db_password = " + M + " # keep"},
      {"export GITHUB_TOKEN=abc123 # rotate monthly", "export GITHUB_TOKEN=" + M + " # rotate monthly"},
      {"client-secret: s3cr3t\nnext: line", "client-secret: " + M + "\nnext: line"},
      // Names that merely contain a listed word count as labels.
      {"authors: Ann and Bo", "authors: " + M + " and Bo"},
      {"Author=bob", "Author=" + M},
      {"max_tokens=100", "max_tokens=" + M},
      {"OLDPWD=/home/u", "OLDPWD=" + M},
      {R"(auth: ["a", "b"])", "auth: " + M + R"("a", "b"])"},
      // A quoted JSON key and a hyphenated API-KEY are not labels.
      {R"({"max_tokens": 100})", R"({"max_tokens": 100})"},
      {"API-KEY=abc", "API-KEY=abc"},
      // URLs: the password goes, the user stays; no password, no change.
      {"postgres://admin:hunter2@db:5432/app", "postgres://admin:" + M + "@db:5432/app"},
      {"https://user@example.com/x", "https://user@example.com/x"},
      {"a https://u:p1@h1/x b ftp://v:p2@h2 c", "a https://u:" + M + "@h1/x b ftp://v:" + M + "@h2 c"},
      {"DATABASE_URL=postgres://u:pw@h/db", "DATABASE_URL=" + M},
      // PEM blocks: each becomes one line; surrounding text stays.
      {"-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY-----\nafter",
       "-----PRIVATE KEY " + M + "-----\nafter"},
      {"a\n-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\nb\n-----BEGIN EC PRIVATE KEY-----\n"
       "y\n-----END OPENSSH PRIVATE KEY-----",
       "a\n-----PRIVATE KEY " + M + "-----\nb\n-----PRIVATE KEY " + M + "-----"},
      {"-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      {"-----begin private key-----\nx\n-----end private key-----", "-----begin private key-----\nx\n-----end private key-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in), c.out) << c.in;
    EXPECT_EQ(contains_secret(c.in), c.in != c.out) << c.in;
  }
}

// The header and labelled-value rules find only where each match lies and keep the label
// themselves; they must give what the rules' own replacements give, blanks and case
// folding included.
TEST(Redact, LabelRulesGiveWhatTheirReplacementsGive) {
  const std::string kelvin = "\u212A", long_s = "\u017F", nbsp = "\u00A0", line_sep = "\u2028";
  const std::string em_space = "\u2003", ideographic = "\u3000", hair = "\u200A", zero_width = "\u200B";
  const std::string texts[] = {
      "Authorization: Bearer " + rep('a', 20),
      "authorization :\tbasic\t\t" + rep('b', 8) + ".~+/=-x",
      "AUTHORIZATION:TOKEN " + rep('c', 8) + " and bearer " + rep('d', 16),
      "Authorization:" + nbsp + "Bearer" + nbsp + rep('e', 10),
      "Bearer" + line_sep + rep('f', 16),
      "bearer abc" + long_s + "defghijklmnopq" + kelvin + kelvin,
      "Authorization: Bearer " + kelvin + long_s + rep('g', 6),
      "xbearer " + rep('h', 20) + " Xauthorization: bearer " + rep('i', 9),
      std::string("authorization: bearer ") + "authorization: bearer authorization: bearer ",
      "bearer \n" + rep('j', 16) + "\nbearer" + rep('k', 16) + "\nbearer " + rep('l', 15) + "\xff" + rep('m', 3),
      "bearer " + rep('n', 16) + "\xc5",
      "TOKEN==abc and secret:=:x",
      "api_key :" + nbsp + " 'x y' then PASSWORD=\"a b\" then pwd= \"open",
      "client_secret:" + em_space + ideographic + hair + "value\nTOKEN = \n  next line",
      "pa" + long_s + long_s + "word=hunter2 " + kelvin + "EY_TOKEN:" + zero_width + "x",
      "auth=#x auth=\"\" auth=''",
      "x.SESSION_KEY-1 : v" + line_sep + "AUTH:" + line_sep + "w",
  };
  for (const auto& text : texts) {
    std::string expected = text;
    for (const auto& rule : bv::redact::patterns()) rule.pattern.replace_all(expected, rule.replacement);
    EXPECT_EQ(redact(text), expected) << text;
    EXPECT_NE(redact(text), text) << text;
  }
}

TEST(Redact, VendorTokens) {
  const std::string alnum20 = "A1b2C3d4E5f6G7h8I9j0";
  struct Case {
    std::string token;
    bool secret;
  } cases[] = {
      {"sk-" + rep('x', 16), true},
      {"sk-" + rep('x', 15), false},
      {"sk-proj-" + alnum20 + "_-", true},
      {"sk-ant-api03-" + alnum20, true},
      {"ghp_" + alnum20, true},
      {"gho_" + alnum20, true},
      {"ghu_" + alnum20, true},
      {"ghs_" + alnum20, true},
      {"ghr_" + alnum20, true},
      {"ghx_" + alnum20, false},
      {"ghp_" + alnum20.substr(1), false},
      {"github_pat_11ABCDEFG_" + alnum20, true},
      {"xoxb-1234-5678-abcd", true},
      {"xoxp-123456789", false},
      {"xoxc-1234567890", false},
      {"AKIA" + rep('Q', 12) + "2345", true},
      {"AKIA" + rep('Q', 17), false},  // no word boundary after 16
      {"AKIA" + rep('q', 16), false},
      {"AIza" + rep('S', 30) + "y_-9z", true},
      {"AIza" + rep('S', 36), false},
      {"sk_live_" + alnum20, true},
      {"rk_live_" + alnum20, true},
      {"pk_live_" + alnum20, true},
      {"sk_test_" + alnum20, false},
      {"npm_" + rep('n', 36), true},
      {"npm_" + rep('n', 37), false},
      {"vercel_" + alnum20, true},
      {"vercel_" + alnum20.substr(1), false},
      {"eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4", true},
      {"eyJhbGciOiJI.eyJzdWIi.SflKxwRJSMeKKF2QT4", false},
      {"xsk-" + rep('x', 20), false},  // no word boundary before the prefix
  };
  for (const auto& c : cases) {
    const std::string in = "found " + c.token + " here";
    EXPECT_EQ(redact(in), c.secret ? "found " + M + " here" : in) << c.token;
  }
}

std::vector<std::string> mixed_corpus() {
  return {
      "Authorization: Bearer abcdefgh12345678",
      "Authorization: Token abc",
      "curl -H 'Authorization: Basic dXNlcjpwYXNzd29yZA==' https://api.example.com",
      "bearer " + rep('z', 40),
      "export AWS_SECRET_ACCESS_KEY=\"wJalrXUtnFEMI/K7MDENG\" # prod",
      "password: 'x' token=\"y\" api_key=z",
      "auth: [\"a\", 'b'] max_tokens: 5",
      "postgres://u:p@h/db mysql://root:toor@localhost postgres://u:" + M + "@h",
      "DATABASE_URL=postgres://u:pw@h/db",
      "keys sk-ant-" + rep('k', 30) + " ghp_" + rep('g', 36) + " AKIA" + rep('B', 16),
      "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\ntext after",
      "TOKEN=" + M + " PASSWORD=" + M,
      "-----PRIVATE KEY " + M + "-----",
      "jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4fw",
      "café token\u00A0=\u00A0valé\u2028next",
      "plain text with no secrets at all",
  };
}

TEST(Redact, IsIdempotent) {
  for (const auto& text : mixed_corpus()) {
    const std::string once = redact(text);
    EXPECT_EQ(redact(once), once) << text;
    EXPECT_FALSE(contains_secret(once)) << once;
  }
}

TEST(Redact, RuleListIsBuiltOnceForAllThreads) {
  std::vector<const std::vector<bv::redact::Rule>*> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &bv::redact::patterns();
      EXPECT_EQ(redact("Author=x"), "Author=" + M);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &bv::redact::patterns());
  EXPECT_EQ(bv::redact::patterns().size(), 15u);
}

// Runs a program with arguments (no shell) and returns its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::filesystem::path& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  waitpid(pid, &status, 0);
  // rg exits 1 when nothing matched; --passthru still prints every line.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error(argv[0] + " failed");
  return bv::test::read_file(out_file);
}

// Each line rule is checked against ripgrep, whose regex dialect (Unicode \w, \s, \b,
// leftmost-first, ${N} replacements) is the one these rules are written in.
TEST(Redact, LineRulesAgreeWithRipgrep) {
  struct Line {
    std::string text;
    // Deliberate difference: RE2's \b is ASCII, ripgrep's is Unicode. A non-ASCII letter
    // next to a secret is a boundary here and not in ripgrep (we redact more); a label
    // starting with "ſ" or the Kelvin sign, which (?i) classes admit, is not a boundary
    // here (we redact less). These lines are skipped.
    bool ascii_boundary = false;
  };
  std::vector<Line> corpus;
  for (const auto& text : mixed_corpus()) {
    if (text.find('\n') == std::string::npos) corpus.push_back({text});
  }
  const std::string lines[] = {
      "Authorization: Bearer abc1234",
      "AUTHORIZATION :\tTOKEN   abc.def~ghi+jkl/mno=",
      "Authorization:\u3000Bearer\u00A0abcdefgh12",
      "x-authorization: bearer " + rep('q', 8),
      "bearer\v" + rep('b', 16),
      "Bearer\u2028" + rep('b', 20) + " and bearer " + rep('c', 15),
      "token\u00A0=\u00A0abc",
      "password =\u2028secret",
      "my.session_key: 'abc' other_SIGNING_KEY=\"d e\"",
      "PWD=é/dir #c",
      "PRIVATE_\u212AEY=1 K=2 ＴＯＫＥＮ=3",  // KELVIN SIGN folds to k; fullwidth letters do not
      "webhook_secret = \"unterminated",
      "CREDENTIAL=a CREDENTIALS=b credentialsX=c",
      "{\"api_key\": \"v\", \"apikey\":\"w\"}",
      "AccessKey=1 private-key=2 PRIVATEKEY=3",
      "https://user:pässword@host/x ftp://ü:pw@h x://a:b@c",
      "http://a:b:c@host https://u:p/w@h",
      "mongodb+srv://admin:pw@cluster0.example.net/db",
      "sk-" + rep('a', 16) + " sk-proj-" + rep('b', 16) + " sk-ant-" + rep('c', 16),
      "ghp_" + rep('1', 20) + " gho_" + rep('2', 19) + " github_pat_" + rep('_', 20),
      "xoxb-" + rep('-', 10) + " xoxa-123 xoxr-" + rep('9', 12),
      "AKIA" + rep('Z', 16) + " AKIA" + rep('Z', 16) + "_x AKIA" + rep('Z', 16) + "-x",
      "AIza" + rep('-', 35) + " AIza" + rep('a', 35) + "_",
      "sk_live_" + rep('s', 16) + " pk_live_" + rep('p', 15) + " rk_live_" + rep('r', 30),
      "npm_" + rep('N', 36) + " npm_" + rep('N', 36) + "-",
      "vercel_" + rep('v', 20) + " Vercel_" + rep('v', 20),
      "eyJ" + rep('a', 8) + ".eyJ" + rep('b', 8) + "." + rep('c', 8) + " eyJ.eyJ.x",
      "identifiers é_token ñAKIA and straße",
  };
  for (const auto& l : lines) corpus.push_back({l});
  corpus.push_back({"café_TOKEN=abc", true});
  corpus.push_back({"ésk-" + rep('a', 20), true});
  corpus.push_back({"éhttps://u:p@h", true});
  corpus.push_back({"ñAuthorization: Bearer " + rep('z', 10), true});
  corpus.push_back({"AIza" + rep('a', 35) + "é npm_" + rep('N', 36) + "é AKIA" + rep('Z', 16) + "ü", true});
  corpus.push_back({"ſecret=1", true});

  bv::test::TempDir dir;
  std::string file_text;
  for (const auto& l : corpus) file_text += l.text + "\n";
  const auto input = dir.write("corpus.txt", file_text);

  std::vector<bool> boundary_seen(corpus.size(), false);
  const auto& rules = bv::redact::patterns();
  for (std::size_t r = 1; r < rules.size(); ++r) {  // rule 1 is multi-line: fixed cases above
    const auto& rule = rules[r];
    const std::string out = run_capture({"rg", "--passthru", "-N", "--no-config", "--color", "never", "-r",
                                         rule.replacement, "-e", rule.pattern.pattern(), input.string()},
                                        dir / "out.txt");
    std::vector<std::string> rg_lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) rg_lines.push_back(l);
    ASSERT_EQ(rg_lines.size(), corpus.size()) << "rule " << r + 1;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      const std::string ours = rule.pattern.replaced(corpus[i].text, rule.replacement);
      if (corpus[i].ascii_boundary) {
        if (ours != rg_lines[i]) boundary_seen[i] = true;
        continue;
      }
      EXPECT_EQ(ours, rg_lines[i]) << "rule " << r + 1 << " on: " << corpus[i].text;
    }
  }
  // Every skipped line really shows the difference, so the skip list cannot hide a fault.
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (corpus[i].ascii_boundary) {
      EXPECT_TRUE(boundary_seen[i]) << corpus[i].text;
    }
  }
}

}  // namespace
