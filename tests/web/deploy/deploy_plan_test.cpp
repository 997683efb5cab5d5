// Preview deploy plans on real folders: what is planned, what is never uploaded, which
// files are refused for a secret, the ignore rules against git's own reading, and the
// store that hands each plan out once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "fakes/fake_secret_store.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/startup.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"
#include "web/deploy/deploy_commands.hpp"
#include "web/deploy/ignore_walk.hpp"
#include "web/deploy/vercel_deploy.hpp"

namespace bv::vercel_deploy {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> paths(const std::vector<PlannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}
std::vector<std::string> paths(const std::vector<SkippedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path + " | " + f.reason);
  return out;
}

void sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

PrepareOptions no_token() {
  PrepareOptions o;
  o.keys.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

// The credential files the workspace tools refuse are the ones the preview leaves out, but
// for .npmrc: a build reads it, so it is uploaded once the secret scan finds no token in it.
TEST(DeployPlan, TheWorkspaceToolsCredentialFilesAreLeftOut) {
  test::TempDir tmp;
  for (const char* f : {".npmrc", ".netrc", ".aws/credentials", "keys/id_ecdsa", "certs/client.p12", "index.html"})
    tmp.write(std::string("site/") + f, "plain text\n");
  const DeployPlan plan = prepare(tmp / "site", no_token());
  EXPECT_EQ(paths(plan.files), (std::vector<std::string>{".npmrc", "index.html"}));
  EXPECT_EQ(paths(plan.excluded), (std::vector<std::string>{
                                      ".aws/ | always excluded (dependencies, caches or credentials)",
                                      ".netrc | credentials file",
                                      "certs/client.p12 | private key or certificate",
                                      "keys/id_ecdsa | credentials file",
                                  }));
}

TEST(DeployPlan, AnNpmrcIsUploadedUnlessItHoldsAToken) {
  test::TempDir tmp;
  // What a site's build reads: a private registry through the environment, install options.
  const std::string config =
      "@acme:registry=https://npm.acme.test/\n//npm.acme.test/:_authToken=${NPM_TOKEN}\nlegacy-peer-deps=true\n";
  tmp.write("clean/.npmrc", config);
  tmp.write("clean/web/.npmrc", "engine-strict=true\n");
  tmp.write("clean/index.html", "x");
  const DeployPlan clean = prepare(tmp / "clean", no_token());
  EXPECT_EQ(paths(clean.files), (std::vector<std::string>{".npmrc", "index.html", "web/.npmrc"}));
  EXPECT_EQ(clean.files[0].sha, hash::sha1_hex(config));
  EXPECT_TRUE(clean.excluded.empty());
  EXPECT_TRUE(clean.blocked.empty());

  tmp.write("leaky/.npmrc", "legacy-peer-deps=true\n//registry.npmjs.org/:_authToken=npm_" + std::string(36, 'a') +
                                "\n");
  tmp.write("leaky/pkg/.NPMRC", "registry=https://npm.acme.test/\n\n//npm.acme.test/:_authToken=f00dfeed-1234-5678\n");
  tmp.write("leaky/index.html", "x");
  const DeployPlan leaky = prepare(tmp / "leaky", no_token());
  EXPECT_EQ(paths(leaky.files), std::vector<std::string>{"index.html"});
  EXPECT_EQ(paths(leaky.blocked), (std::vector<std::string>{".npmrc | npm token on line 2",
                                                             "pkg/.NPMRC | registry auth token on line 3"}));
  EXPECT_TRUE(leaky.excluded.empty());
}

TEST(DeployPlan, SensitiveNamesFoldersAndLinks) {
  test::TempDir tmp;
  const fs::path ws = tmp / "site";
  for (const char* f : {".env", ".env.local", ".env.example", ".envrc", "server.PEM", "id_rsa.pub", "id_rsa",
                        "Service-Account-prod.json", "credentials.json", ".DS_Store", "index.html",
                        "packages/app/node_modules/dep/index.js", "packages/app/main.js", "node_modules/x/y.js",
                        ".git/config", ".vercel/project.json"})
    tmp.write(std::string("site/") + f, "plain text\n");
  fs::create_symlink(ws / "index.html", ws / "link.html");
  fs::create_directory_symlink(ws / "packages", ws / "linked-dir");

  const DeployPlan plan = prepare(ws, no_token());
  EXPECT_EQ(paths(plan.files), (std::vector<std::string>{".env.example", "id_rsa.pub", "index.html",
                                                          "packages/app/main.js"}));
  EXPECT_EQ(paths(plan.excluded), (std::vector<std::string>{
                                      ".DS_Store | system file",
                                      ".env | environment file (may contain secrets)",
                                      ".env.local | environment file (may contain secrets)",
                                      ".envrc | environment file (may contain secrets)",
                                      ".git/ | always excluded (dependencies, caches or credentials)",
                                      ".vercel/ | always excluded (dependencies, caches or credentials)",
                                      "Service-Account-prod.json | credentials file",
                                      "credentials.json | credentials file",
                                      "id_rsa | credentials file",
                                      "node_modules/ | always excluded (dependencies, caches or credentials)",
                                      "server.PEM | private key or certificate",
                                  }));
  EXPECT_TRUE(plan.blocked.empty());
  EXPECT_EQ(plan.files[2].sha, hash::sha1_hex("plain text\n"));
  EXPECT_EQ(plan.files[2].size, 11u);
  EXPECT_EQ(plan.total_bytes, 44u);
  EXPECT_EQ(plan.project_name, "site");
  EXPECT_EQ(plan.workspace, fs::canonical(ws).string());
  EXPECT_FALSE(plan.token_configured);
  EXPECT_EQ(plan.id.size(), 36u);
  EXPECT_NE(prepare(ws, no_token()).id, plan.id);

  const Json wire = to_json(plan);
  std::vector<std::string> keys;
  for (const auto& [k, _] : wire.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectName", "workspace", "target", "files", "totalBytes",
                                            "excluded", "blocked", "ignoreFiles", "tokenConfigured"}));
  EXPECT_EQ(to_json(plan_from_json(wire)), wire);
  EXPECT_EQ(plan.summary(),
            "Preview deployment plan for site: 4 files, 1 KB. Excluded 11 sensitive/ignored entries. No Vercel token "
            "is configured (Settings › Agent › Vercel).");
}

TEST(DeployPlan, IgnoreFilesInEveryFolderAndAboveTheRootButNotTheGlobalOne) {
  test::TempDir tmp;
  tmp.write("outer/.gitignore", "drafts/\n");
  tmp.write("outer/site/.gitignore", "*.log\n!keep.log\n");
  tmp.write("outer/site/.vercelignore", "private/\n");
  tmp.write("outer/site/sub/.ignore", "local.txt\n");
  tmp.write("outer/site/sub/.vercelignore", "!again.log\n");
  for (const char* f : {"a.log", "keep.log", "drafts/d.html", "private/p.html", "sub/local.txt", "sub/again.log",
                        "sub/x.log", "notes.md", "index.html"})
    tmp.write(std::string("outer/site/") + f, "x");
  // A global excludes file that would hide the notes is not read.
  tmp.write("home/.config/git/ignore", "*.md\n");
  tmp.write("home/.gitconfig", "[core]\n\texcludesFile = " + (tmp / "home/.config/git/ignore").string() + "\n");
  test::ScopedEnv home("HOME", (tmp / "home").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "home/.config").string());

  const DeployPlan plan = prepare(tmp / "outer/site", no_token());
  EXPECT_EQ(paths(plan.files), (std::vector<std::string>{".gitignore", ".vercelignore", "index.html", "keep.log",
                                                          "notes.md", "sub/.ignore", "sub/.vercelignore",
                                                          "sub/again.log"}));
  EXPECT_EQ(plan.ignore_files, (std::vector<std::string>{".gitignore", ".vercelignore"}));
  EXPECT_TRUE(plan.excluded.empty());
}

TEST(DeployPlan, SizeAndCountLimits) {
  test::TempDir tmp;
  sparse(tmp / "big/exact.bin", kMaxFileBytes);
  sparse(tmp / "big/over.bin", kMaxFileBytes + 1);
  const DeployPlan big = prepare(tmp / "big", no_token());
  EXPECT_EQ(paths(big.files), std::vector<std::string>{"exact.bin"});
  EXPECT_EQ(big.total_bytes, kMaxFileBytes);
  EXPECT_EQ(paths(big.excluded), std::vector<std::string>{"over.bin | larger than 50 MB"});

  // Five files of 50 MiB and one byte more pass the 250 MiB total.
  for (int i = 0; i < 5; ++i) sparse(tmp / ("total/f" + std::to_string(i)), kMaxFileBytes);
  EXPECT_EQ(prepare(tmp / "total", no_token()).total_bytes, kMaxTotalBytes);
  tmp.write("total/one-more", "x");
  try {
    prepare(tmp / "total", no_token());
    ADD_FAILURE() << "a plan over 250 MiB was made";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The project is larger than 250 MB; add large folders to .vercelignore");
  }

  for (int i = 0; i < 10'000; ++i) tmp.write("many/d" + std::to_string(i / 1000) + "/f" + std::to_string(i), "");
  EXPECT_EQ(prepare(tmp / "many", no_token()).files.size(), 10'000u);
  tmp.write("many/last", "");
  try {
    prepare(tmp / "many", no_token());
    ADD_FAILURE() << "10,001 files were planned";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "More than 10000 files; add build output or data folders to .vercelignore");
  }
}

TEST(DeployPlan, FoldersThatCannotBeDeployedAndProjectNames) {
  test::TempDir tmp;
  tmp.write("file.txt", "x");
  auto error_of = [&](const fs::path& p, PrepareOptions o) -> std::string {
    try {
      prepare(p, o);
    } catch (const Error& e) {
      return e.what();
    }
    return "planned";
  };
  EXPECT_EQ(error_of(tmp / "missing", no_token()), kNoFolder);
  EXPECT_EQ(error_of(tmp / "file.txt", no_token()), kNotFolder);
  PrepareOptions guarded = no_token();
  guarded.is_protected = [](const fs::path&) { return true; };
  EXPECT_EQ(error_of(tmp.path(), guarded), kProtected);

  const std::string long_name(150, 'a');
  struct Case {
    std::string folder;
    std::string name;
  };
  const Case cases[] = {
      {"My App (2)", "my-app-2"},
      {"Ærø Ødegård", "r-deg-rd"},
      {"日本語", "brindlecot-preview"},
      {"__.Site--Name__", "site-name"},
      {std::string(99, 'a') + "--b", std::string(99, 'a') + "-"},
      {long_name, std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(project_name(c.folder), c.name);
  }
  // Real folders with such names, and files with non-ASCII and 150-character names.
  tmp.write("My App (2)/" + std::string(150, 'n') + ".txt", "x");
  tmp.write("My App (2)/café/ünï.txt", "x");
  const DeployPlan plan = prepare(tmp / "My App (2)", no_token());
  EXPECT_EQ(plan.project_name, "my-app-2");
  EXPECT_EQ(paths(plan.files), (std::vector<std::string>{"café/ünï.txt", std::string(150, 'n') + ".txt"}));
}

// Every expression, with a matching line and a sample the scan lets through.
// Tokens are assembled here so that no key-shaped literal sits in the repository.
TEST(SecretScan, EveryPatternWithItsSamples) {
  const std::string a20 = std::string(24, 'a'), d36 = std::string(36, '7');
  struct Case {
    std::string line;
    std::string label;  // empty: not a secret
  };
  const std::string begin = std::string("-----") + "BEGIN";
  const Case cases[] = {
      {begin + " RSA PRIVATE KEY-----", "private key"},
      {begin + " PRIVATE KEY-----", "private key"},
      {begin + " PUBLIC KEY-----", ""},
      {"key = s" "k-" + a20, "API secret key"},
      {"key = s" "k-proj-" + a20, "API secret key"},
      {"key = s" "k-example" + a20, ""},
      {"g" "hp_" + std::string(30, 'Z'), "GitHub token"},
      {"g" "ho_" + std::string(29, 'Z'), ""},
      {"github" "_pat_" + std::string(30, 'Q'), "GitHub token"},
      {"xo" "xb-" + std::string(12, '1'), "Slack token"},
      {"xo" "xb-xxxx" + std::string(12, '1'), ""},
      {"id=AK" "IA" + std::string(16, 'Q'), "AWS access key"},
      {"id=AK" "IA" + std::string(17, 'Q'), ""},
      {"AI" "za" + std::string(35, 'k'), "Google API key"},
      {"s" "k_live_" + std::string(16, '9'), "Stripe secret key"},
      {"r" "k_live_" + std::string(16, '9'), "Stripe secret key"},
      {"n" "pm_" + d36, "npm token"},
      {"n" "pm_" + d36 + "1", ""},
      {"ver" "cel_" + a20, "Vercel token"},
      {"//registry.npmjs.org/:_auth" "Token=" + std::string(12, 'T'), "registry auth token"},
      {"//registry.npmjs.org/:_auth" "Token=${NPM_TOKEN}", ""},
      {"postgres://app:hunter2@db.internal/app", "database URL with password"},
      {"postgres://app:PLACEHOLDER@db/app", ""},
      {"mongodb+srv://u:pw1@cluster/x", "database URL with password"},
      {"const apiKey = \"" + std::string(22, 'Y') + "\"", "hard-coded secret"},
      {"client_secret: '" + std::string(20, 'Y') + "'", "hard-coded secret"},
      {"password = \"short\"", ""},
      {"password = \"EXAMPLE" + std::string(20, 'Y') + "\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = "line one\nline two\n" + c.line + "\r\nlast\n";
    auto found = scan_for_secret(text);
    if (c.label.empty()) EXPECT_FALSE(found) << *found;
    else EXPECT_EQ(found.value_or("clean"), c.label + " on line 3");
  }
  EXPECT_EQ(secret_patterns().size(), 13u);
}

TEST(SecretScan, LargeFilesAndOneLineBundlesAreScannedToo) {
  test::TempDir tmp;
  const std::string key = "g" "hp_" + std::string(36, 'R');
  std::string big(3 * 1024 * 1024, 'y');
  big.replace(big.size() - 100, key.size() + 1, " " + key);  // deep in a 3 MiB file, on its second line
  big[big.size() - 101] = '\n';
  tmp.write("site/data.txt", big);
  tmp.write("site/app.min.js", "var a=1;" + std::string(40'000, 'b') + ";var t=\"" + key + "\";");
  tmp.write("site/bin.dat", std::string("\xff\xfe\x00", 3) + key);
  tmp.write("site/ok.js", "fine\n");
  const DeployPlan plan = prepare(tmp / "site", no_token());
  EXPECT_EQ(paths(plan.files), std::vector<std::string>{"ok.js"});
  EXPECT_EQ(paths(plan.blocked), (std::vector<std::string>{"app.min.js | GitHub token on line 1",
                                                            "bin.dat | GitHub token on line 1",
                                                            "data.txt | GitHub token on line 2"}));
  EXPECT_NE(plan.summary().find("BLOCKED: 3 file(s) contain secrets (app.min.js, bin.dat, data.txt)"),
            std::string::npos);
}

// Files of 16 MiB and more are first read in pieces on several threads, cut at line
// breaks: a secret or an ill-formed byte on either side of a cut, or in a file with no
// line break at all, is found as in a small file.
TEST(SecretScan, LargeFilesReadInPiecesFindWhatTheWholeScanFinds) {
  const std::string key = "g" "hp_" + std::string(36, 'R');
  const std::string line = "const value = compute(12345); // " + std::string(200, '-') + "\n";
  std::string lines;
  while (lines.size() < 25u * 1024 * 1024) lines += line;  // three pieces
  auto with_line = [&](std::size_t at, const std::string& text) {
    std::string out = lines;
    const std::size_t start = out.rfind('\n', at) + 1;
    out.insert(start, text + "\n");
    return std::make_pair(out, std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start), '\n') + 1);
  };
  EXPECT_FALSE(scan_for_secret(lines));
  for (const std::size_t at : {std::size_t{100}, lines.size() / 3 - 5, lines.size() / 3 + 5, lines.size() - 10}) {
    SCOPED_TRACE(at);
    const auto [page, number] = with_line(at, "const t = \"" + key + "\";");
    EXPECT_EQ(scan_for_secret(page).value_or("clean"), "GitHub token on line " + std::to_string(number));
  }
  // An ill-formed byte in the last piece sends the whole file through the lossy reading.
  auto [odd, number] = with_line(100, "const t = \"" + key + "\";");
  odd[odd.size() - 3] = '\xff';
  EXPECT_EQ(scan_for_secret(odd).value_or("clean"), "GitHub token on line " + std::to_string(number));

  std::string one_line(20u * 1024 * 1024, 'y');
  one_line.replace(one_line.size() / 2, key.size() + 2, " " + key + " ");
  EXPECT_EQ(scan_for_secret(one_line).value_or("clean"), "GitHub token on line 1");
}

// Files are read in turn into one buffer, and from 4 MiB up hashed beside the scan: each
// file keeps its own bytes and hash whatever was read before it, and a secret at the end of
// a large file still blocks it.
TEST(DeployPlan, EachFileKeepsItsOwnBytesAndHashWhateverWasReadBeforeIt) {
  test::TempDir tmp;
  const std::string key = "g" "hp_" + std::string(36, 'Q');
  std::string large;
  for (int i = 0; large.size() < 5 * 1024 * 1024; ++i) large += "line " + std::to_string(i) + " caf\xC3\xA9\n";
  std::string large_secret = large + "token = " + key + "\n";
  tmp.write("site/a-large.txt", large);
  tmp.write("site/b-large-secret.txt", large_secret);
  tmp.write("site/c-small.txt", large.substr(0, 10));
  tmp.write("site/d-empty.txt", "");
  tmp.write("site/e-medium.bin", std::string(70'000, '\xFF'));
  const DeployPlan plan = prepare(tmp / "site", no_token());
  ASSERT_EQ(paths(plan.files),
            (std::vector<std::string>{"a-large.txt", "c-small.txt", "d-empty.txt", "e-medium.bin"}));
  EXPECT_EQ(plan.files[0].sha, hash::sha1_hex(large));
  EXPECT_EQ(plan.files[0].size, large.size());
  EXPECT_EQ(plan.files[1].sha, hash::sha1_hex(large.substr(0, 10)));
  EXPECT_EQ(plan.files[2].sha, hash::sha1_hex(""));
  EXPECT_EQ(plan.files[3].sha, hash::sha1_hex(std::string(70'000, '\xFF')));
  const auto lines = std::count(large.begin(), large.end(), '\n');
  EXPECT_EQ(paths(plan.blocked), std::vector<std::string>{"b-large-secret.txt | GitHub token on line " +
                                                          std::to_string(lines + 1)});
  EXPECT_EQ(plan.total_bytes, large.size() + 10 + 70'000);
}

// The walker against git's own reading, on generated trees with an isolated configuration.
// An ignore file is read bounded and never waited on: a FIFO (with no writer, opening it
// for reading would block) or a file past 1 MiB stops the plan with a sentence at once, in
// the workspace, in a folder below it and above it, and as the repository's exclude file.
TEST(DeployPlan, IgnoreFilesThatCannotBeReadStopThePlanAtOnce) {
  struct Case {
    const char* name;
    std::string file;  // below the temporary folder
    bool fifo;
  };
  const std::vector<Case> cases = {
      {"FIFO .gitignore", "outer/site/.gitignore", true},
      {"FIFO .vercelignore below", "outer/site/sub/.vercelignore", true},
      {"FIFO .ignore above the root", "outer/.ignore", true},
      {"FIFO exclude file", "outer/site/.git/info/exclude", true},
      {"large .gitignore", "outer/site/.gitignore", false},
      {"large .ignore above the root", "outer/.ignore", false},
      {"large exclude file", "outer/site/.git/info/exclude", false},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    tmp.write("outer/site/index.html", "x");
    tmp.write("outer/site/sub/page.html", "x");
    const fs::path file = tmp / c.file;
    fs::create_directories(file.parent_path());
    if (c.fifo) {
      test::make_fifo(file);
    } else {
      sparse(file, ignore_walk::kMaxIgnoreFileBytes + 1);
    }
    const std::string expected = "Could not read the workspace: the ignore file " + fs::canonical(file).string() +
                                 (c.fifo ? " is not a regular file" : " is larger than 1 MiB");
    std::string error;
    EXPECT_TRUE(test::returns_within(
        std::chrono::seconds(20), [&] { error = test::error_of([&] { prepare(tmp / "outer/site", no_token()); }); },
        {file}))
        << c.name;
    EXPECT_EQ(error, expected) << c.name;
  }

  // At the limit, the file is read; a link in its place is passed over, as git does.
  test::TempDir tmp;
  tmp.write("site/index.html", "x");
  tmp.write("site/a.log", "x");
  tmp.write("site/.gitignore", std::string(ignore_walk::kMaxIgnoreFileBytes - 6, '#') + "\n*.log");
  tmp.write("elsewhere/rules", "index.html\n");
  fs::create_symlink(tmp / "elsewhere/rules", tmp / "site/.vercelignore");
  const DeployPlan plan = prepare(tmp / "site", no_token());
  EXPECT_EQ(paths(plan.files), (std::vector<std::string>{".gitignore", "index.html"}));
}

TEST(IgnoreWalk, AgreesWithGitOnGeneratedTrees) {
  if (std::system("command -v git >/dev/null") != 0) GTEST_SKIP() << "git is not installed";
  const char* pool[] = {"*.log", "!keep.log", "build/", "/top.txt", "docs/**/*.md", "**/cache", "a?c.txt",
                        "[ab]*.tmp", "sub/", "!sub/", "*.txt", "!*.md", "deep/x/", "x", "\\#hash", "trailing   ",
                        "**/out/**", "z*/", "!z1/"};
  const char* files[] = {"a.log", "keep.log", "build/o.o", "top.txt", "d/top.txt", "docs/a/b/c.md", "docs/r.md",
                         "cache/c.bin", "p/cache/c.bin", "abc.txt", "axc.txt", "a1.tmp", "c1.tmp", "sub/s.js",
                         "q/sub/s.js", "deep/x/y.js", "x", "w/x", "#hash", "trailing", "r/out/o.js", "z1/f", "z2/f",
                         "plain.js", "m/n/o/p.md"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir tmp;
    const fs::path root = tmp / "repo";
    for (const char* f : files) tmp.write(std::string("repo/") + f, "x");
    auto some_patterns = [&] {
      std::string text;
      for (int i = 0; i < 5; ++i) text += std::string(pool[rng() % std::size(pool)]) + "\n";
      return text;
    };
    tmp.write("repo/.gitignore", some_patterns());
    for (const char* dir : {"docs", "p", "q", "m/n"})
      if (rng() % 2) tmp.write(std::string("repo/") + dir + "/.gitignore", some_patterns());
    const std::string git = "cd '" + root.string() +
                            "' && HOME='" + tmp.path().string() +
                            "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null XDG_CONFIG_HOME=/nonexistent git ";
    ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
    tmp.write("repo/.git/info/exclude", some_patterns());
    std::set<std::string> expected;
    std::string listed = run_output(git + "ls-files --others --exclude-standard -z");
    for (std::size_t at = 0, end; (end = listed.find('\0', at)) != std::string::npos; at = end + 1)
      expected.insert(listed.substr(at, end - at));
    std::set<std::string> walked;
    ignore_walk::Options o;
    o.pruned = {".git"};
    ignore_walk::walk(root, o, [&](const ignore_walk::Entry& e) {
      if (e.type == fs::file_type::regular) walked.insert(e.relative);
    });
    EXPECT_EQ(walked, expected) << test::read_file(root / ".gitignore");
  }
}

TEST(DeployStore, PlansExpireAfter1800SecondsAndAreTakenOnce) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  DeployStore store([&] { return now; });
  auto plan_with = [](const std::string& id) {
    DeployPlan p;
    p.id = id;
    return p;
  };
  auto error_of = [&](const std::string& id) -> std::string {
    try {
      store.take(id);
    } catch (const Error& e) {
      return e.what();
    }
    return "taken";
  };
  store.insert(plan_with("a"));
  store.insert(plan_with("b"));
  now += std::chrono::milliseconds(1'799'999);
  EXPECT_EQ(store.take("a").id, "a");
  EXPECT_EQ(error_of("a"), kUnknownPlan);
  now += std::chrono::milliseconds(1);  // "b" is now 1,800 s old
  EXPECT_EQ(error_of("b"), kExpiredPlan);
  EXPECT_EQ(error_of("b"), kUnknownPlan);

  store.insert(plan_with("c"));
  store.discard("c");
  store.discard("never");
  EXPECT_EQ(error_of("c"), kUnknownPlan);
  // An insert drops plans stored 1,800 s or more ago.
  store.insert(plan_with("old"));
  now += std::chrono::seconds(1800);
  store.insert(plan_with("new"));
  EXPECT_EQ(error_of("old"), kUnknownPlan);
  EXPECT_EQ(store.take("new").id, "new");
}

TEST(DeployCommands, PrepareAuthorisesRecordsOneEventAndStoresThePlan) {
  test::TempDir tmp;
  tmp.write("site/index.html", "<h1>hi</h1>");
  tmp.write("site/.env", "SECRET=1");
  std::shared_ptr<db::EngineDb> engine = db::EngineDb::open_in(tmp / "db");
  ipc::AppState state;
  state.manage(engine);
  state.manage(std::make_shared<DeployStore>());
  auto secrets = std::make_shared<fake::SecretStore>();
  secrets->store(credentials::kVercelToken.account, std::string(24, 't'));
  deploy_commands::Services services;
  services.keys.store = secrets;
  services.authorize = [&](const std::string& path) -> std::string {
    if (path.find("site") == std::string::npos) throw Error("Folder access not granted for this workspace");
    return fs::canonical(path).string();
  };
  ipc::Dispatcher d;
  deploy_commands::register_commands(d, state, services);
  d.open();

  EXPECT_EQ(d.call_and_wait("vercel_prepare_preview", {{"workspacePath", tmp.path().string()}}).error,
            "Folder access not granted for this workspace");
  auto r = d.call_and_wait("vercel_prepare_preview", {{"workspacePath", (tmp / "site").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["tokenConfigured"], true);
  EXPECT_EQ(r.value["files"].size(), 1u);
  auto events = engine->with([](db::Connection& c) { return events::list(c, std::nullopt, 50); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "deploy.prepared");
  EXPECT_EQ(events[0].summary, "Vercel preview plan for site: 1 files, 0 blocked");
  EXPECT_EQ(events[0].detail.dump(), R"({"project":"site","files":1,"bytes":11,"excluded":1,"blocked":[]})");

  const std::string id = r.value["id"];
  EXPECT_TRUE(d.call_and_wait("vercel_discard_preview", {{"planId", id}}).ok);
  EXPECT_TRUE(d.call_and_wait("vercel_discard_preview", {{"planId", id}}).ok);
  EXPECT_THROW(state.get<DeployStore>().take(id), Error);
}

}  // namespace
}  // namespace bv::vercel_deploy
