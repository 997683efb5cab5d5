/*
 * Runs the workspace file functions against a real folder tree with links, secrets, files around
 * the size limit and a FIFO, and compares the content returned or the exact error sentence. The
 * fixture builds that tree anew for each of its tests, so a test may add to it freely. Two ways of
 * reading are held apart: the text read follows links that stay inside the workspace and requires
 * UTF-8, while the raw read refuses links and returns bytes as they are. Separate tests cover the
 * name rule for sensitive paths and the top-level summary.
 */
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = bv::workspace;

// These sentences are compared in full, so a change of wording in the workspace code must be
// repeated here.
const std::string kOutside = "path is outside the approved workspace";
const std::string kNotFile = "target is not a regular file";
const std::string kSensitive = "reading secret or Git internals is not allowed";
const std::string kTooLarge = "file exceeds the 128 KB read limit";
// A fixed prefix followed by the system's text for a missing file.
const std::string kNotFound = "could not read workspace: No such file or directory";

TEST(Workspace, SensitivePathRule) {
  // The rule works on the path text alone, so none of these need exist. Any component can decide,
  // as in "repo/.git/config", and ASCII case is ignored.
  const char* sensitive[] = {
      "src/.env.local", ".ENV", ".envrc", "certs/server.PEM", "deploy.key", "keys/ID_RSA", "id_ed25519",
      ".git", "repo/.git/config", ".Git/HEAD", "/home/u/.ssh/known_hosts", "a/.SSH", "../.env",
      "/abs/secret.Key",
  };
  // Near misses that must stay readable: ".gitignore" only starts like ".git", "id_rsa.pub" is the
  // public half of a key, and "pem" has no dot before it.
  const char* ordinary[] = {
      ".github/workflows/ci.yml", ".gitignore", "id_rsa.pub", "keyboard.ts", "monkey", "",
      "/", ".", "..", "src/environment.ts", "my.env", "pem", "key", "a/b/", "git/ssh",
      "deploy.\u212AEY",  // KELVIN SIGN lower-cases to "k" in Unicode, but only A-Z are folded
  };
  for (const char* p : sensitive) EXPECT_TRUE(bv::workspace::is_sensitive(p)) << p;
  for (const char* p : ordinary) EXPECT_FALSE(bv::workspace::is_sensitive(p)) << p;
  // Invalid UTF-8 in a name does not hide the suffix.
  EXPECT_TRUE(bv::workspace::is_sensitive("x/\xFF\xFE.pem"));
}

// A workspace next to an outside folder, with links, secrets, size limits and a FIFO.
class WorkspaceGuard : public ::testing::Test {
protected:
  // The outside folder is a sibling of ws, so "../outside" reaches it. Tests depend on these names
  // and sizes.
  void SetUp() override {
    tmp_.write("outside/secret.txt", "outside\n");
    tmp_.write("ws/README.md", "# readme\n");
    tmp_.write("ws/sub/inner.txt", "inner\n");
    tmp_.write("ws/.env", "TOKEN=1\n");
    tmp_.write("ws/.git/config", "[core]\n");
    // This file and the next sit on either side of the limit, which shows that the limit itself is
    // still allowed.
    tmp_.write("ws/exact.txt", std::string(ws::kReadLimit, 'a'));
    tmp_.write("ws/over.txt", std::string(ws::kReadLimit + 1, 'a'));
    // The byte E9 opens a multi-byte UTF-8 sequence, but a newline follows, so the text is
    // invalid.
    tmp_.write("ws/latin1.txt", "caf\xE9\n");
    fs::create_symlink(tmp_ / "outside/secret.txt", tmp_ / "ws/link-out");
    // Relative link targets resolve from the folder that holds the link, here ws.
    fs::create_symlink(".env", tmp_ / "ws/link-env");
    fs::create_symlink("sub", tmp_ / "ws/link-sub");
    fs::create_symlink(".git", tmp_ / "ws/link-git");
    fs::create_symlink("nowhere.txt", tmp_ / "ws/dangling");
    // A plain open of a FIFO for reading waits for a writer, so code that opened it could hang the
    // test.
    ASSERT_EQ(::mkfifo((tmp_ / "ws/fifo").c_str(), 0600), 0);
    root_ = (tmp_ / "ws").string();
  }

  bv::test::TempDir tmp_;
  std::string root_;
};

TEST_F(WorkspaceGuard, ReadsAndRefusals) {
  struct Case {
    const char* relative;
    std::string expected;  // content, or the error sentence
  };
  // Links are judged by where they lead: "link-env" has a harmless name but is refused as a
  // secret, and "link-out" as outside.
  const Case cases[] = {
      {"README.md", "# readme\n"},
      {"sub/../README.md", "# readme\n"},
      {"link-sub/inner.txt", "inner\n"},  // a link that stays inside is followed
      {"../outside/secret.txt", kOutside},
      {"link-out", kOutside},
      {"/etc/hostname", kOutside},
      {".env", kSensitive},
      {"link-env", kSensitive},
      {"link-git/config", kSensitive},
      {"sub", kNotFile},
      {"fifo", kNotFile},  // refused from its type, never opened
      {"missing.txt", kNotFound},
      {"dangling", kNotFound},
      {"over.txt", kTooLarge},
      {"latin1.txt", "could not read workspace: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Content and error sentence land in the same string, so a mismatch prints what actually
      // came back.
      got = ws::read_workspace_file(root_, c.relative);
    } catch (const bv::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.relative;
  }
  EXPECT_EQ(ws::read_workspace_file(root_, "exact.txt").size(), ws::kReadLimit);
  // The returned path is fully resolved: the ".." in the root and the link in the relative part
  // are both gone.
  EXPECT_EQ(ws::validated_file_path(root_ + "/sub/..", "link-sub/inner.txt"), tmp_ / "ws/sub/inner.txt");
  EXPECT_EQ(bv::test::error_of([&] { ws::read_workspace_file(root_ + "/README.md", "x"); }),
            "workspace path is not a directory");
  EXPECT_EQ(bv::test::error_of([&] { ws::read_workspace_file(root_ + "/nope", "x"); }), kNotFound);
}

// A folder swapped for a link to an outside folder between validation and the open: the
// read never returns the outside file's content.
TEST_F(WorkspaceGuard, SwapAfterValidationNeverLeaksOutside) {
  tmp_.write("ws/d/f.txt", "inside\n");
  tmp_.write("outside/d/f.txt", "SECRET\n");
  // The link has the same file name behind it as the real folder, so a read through it would
  // succeed and show the outside text.
  fs::create_directory_symlink(tmp_ / "outside/d", tmp_ / "ws/alt");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The paths are built before the loop, which leaves only the exchange inside it. The exchange
    // is atomic, so "d" is at each moment either the real folder or the link, and never missing.
    const std::string a = (tmp_ / "ws/d").string(), b = (tmp_ / "ws/alt").string();
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0, leaked = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    // A refusal is a correct outcome when the link is in place, so errors are ignored and only
    // returned content is counted.
    try {
      const std::string got = ws::read_workspace_file(root_, "d/f.txt");
      (got == "inside\n" ? inside : leaked)++;
    } catch (const bv::Error&) {
    }
  }
  // Must come before the join, since the swapper runs until it sees the flag.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Without this the test would also pass if each read were refused.
  EXPECT_GT(inside, 0);
}

TEST_F(WorkspaceGuard, RawBytesRefuseEveryLink) {
  const fs::path root = tmp_ / "ws";
  // Raw reads do not check for UTF-8, so the file that the text read refuses comes back unchanged.
  EXPECT_EQ(ws::read_file_bytes(root, "latin1.txt"), "caf\xE9\n");
  EXPECT_EQ(ws::read_file_bytes(root, "exact.txt").size(), ws::kReadLimit);
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "over.txt"); }), kTooLarge);
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "sub"); }), kNotFile);
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "fifo"); }), kNotFile);
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "missing"); }), kNotFound);
  // Even "link-sub/inner.txt", which the text read accepts, is refused here. Only the prefix is
  // compared, so the reason after it may vary.
  for (const char* link : {"link-env", "link-sub/inner.txt", "link-out", "../outside/secret.txt"})
    EXPECT_TRUE(bv::test::error_of([&] { ws::read_file_bytes(root, link); }).starts_with("could not read workspace: ")) << link;
}

// With a cut, a longer file gives its first `limit` bytes; the limit is the caller's, and
// a huge sparse file is never read past it.
TEST_F(WorkspaceGuard, RawBytesWithACallersLimitAndACut) {
  const fs::path root = tmp_ / "ws";
  const std::string over = bv::test::read_file(root / "over.txt");
  EXPECT_EQ(ws::read_file_bytes(root, "over.txt", ws::kReadLimit, ws::Oversize::Cut), over.substr(0, ws::kReadLimit));
  // The limit passed in replaces the default, and a file of exactly that size is returned whole.
  EXPECT_EQ(ws::read_file_bytes(root, "over.txt", over.size()), over);
  EXPECT_EQ(ws::read_file_bytes(root, "latin1.txt", 3, ws::Oversize::Cut), "caf");
  // The sentence is fixed text: it names 128 KB even though the limit here is 3 bytes.
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "latin1.txt", 3); }), kTooLarge);
  EXPECT_EQ(ws::read_file_bytes(root, "latin1.txt", 5, ws::Oversize::Cut), "caf\xE9\n");
  // Resizing needs an existing file, so an empty one is created first.
  std::ofstream(root / "huge.bin").close();
  // 3 GiB, computed in 64 bits because the shift would overflow an int. The file is only extended,
  // so it has no written data and reads as zeros.
  fs::resize_file(root / "huge.bin", 3ull << 30);
  EXPECT_EQ(ws::read_file_bytes(root, "huge.bin", 16, ws::Oversize::Cut), std::string(16, '\0'));
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "huge.bin", 1 << 20); }), kTooLarge);
  // Cutting relaxes the size rule only; the file type is still checked.
  EXPECT_EQ(bv::test::error_of([&] { ws::read_file_bytes(root, "fifo", 16, ws::Oversize::Cut); }), kNotFile);
}

TEST_F(WorkspaceGuard, NewFilePaths) {
  // The file itself need not exist, but its folder must: "new/dir/file.txt" below fails as not
  // found.
  EXPECT_EQ(ws::validated_new_file_path(root_, "sub/new.txt"), tmp_ / "ws/sub/new.txt");
  EXPECT_EQ(ws::validated_new_file_path(root_, "sub//./new.txt"), tmp_ / "ws/sub/new.txt");
  EXPECT_EQ(ws::validated_new_file_path(root_, "link-sub/new.txt"), tmp_ / "ws/sub/new.txt");
  struct Case {
    const char* relative;
    std::string error;
  };
  // A leading "./" is refused, though the "/./" inside a path above is dropped. Any existing name
  // is refused, including the dangling link, whose target is missing.
  const Case cases[] = {
      {"new/dir/file.txt", kNotFound},
      {"./file.txt", kOutside},
      {"../file.txt", kOutside},
      {"sub/../file.txt", kOutside},
      {"/tmp/file.txt", kOutside},
      {"", kOutside},
      {"README.md", kNotFile},
      {"sub", kNotFile},
      {"dangling", kNotFile},
      {"fifo", kNotFile},
      {".env.production", kSensitive},
      {"link-git/hooks-new", kSensitive},  // a harmless name that leads into .git
      {"link-out-dir/x", kNotFound},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bv::test::error_of([&] { ws::validated_new_file_path(root_, c.relative); }), c.error) << c.relative;
  // Created after the table has run. The parent folder now exists but resolves outside, so the
  // error changes from not found to outside.
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "ws/link-outdir");
  EXPECT_EQ(bv::test::error_of([&] { ws::validated_new_file_path(root_, "link-outdir/x.txt"); }), kOutside);
}

TEST_F(WorkspaceGuard, ListingIsCappedBeforeSorting) {
  // Names run from f1000 to f1249, all of equal length.
  for (int i = 0; i < 250; ++i) tmp_.write("ws/many/f" + std::to_string(1000 + i), "");
  auto names = ws::list_workspace_dir(root_, "many");
  // Which 200 of the 250 names come back is not checked, because the cap applies before the sort
  // and so depends on directory order.
  ASSERT_EQ(names.size(), 200u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  auto top = ws::list_workspace_dir(root_, "");
  // Sensitive names are listed like any other; no type markers.
  for (const char* n : {".env", ".git", "fifo", "link-out", "sub", "dangling"})
    EXPECT_NE(std::find(top.begin(), top.end(), n), top.end()) << n;
  EXPECT_EQ(ws::list_workspace_dir(root_, "link-sub"), std::vector<std::string>{"inner.txt"});
  EXPECT_EQ(bv::test::error_of([&] { ws::list_workspace_dir(root_, ".."); }), kOutside);
  EXPECT_EQ(bv::test::error_of([&] { ws::list_workspace_dir(root_, "/"); }), kOutside);
  EXPECT_EQ(bv::test::error_of([&] { ws::list_workspace_dir(root_, "README.md"); }), "workspace path is not a directory");
  EXPECT_EQ(bv::test::error_of([&] { ws::list_workspace_dir(root_, "gone"); }), kNotFound);
}

TEST(WorkspaceSummary, TopLevelOnly) {
  bv::test::TempDir tmp;
  tmp.write("Cargo.toml", "");
  tmp.write("README.md", "");
  // Differs from README.md only in case, and is expected to be left out, as is Package.json; the
  // test needs a file system that tells case apart.
  tmp.write("readme.md", "");
  tmp.write("Package.json", "");
  tmp.write("go.mod", "");
  tmp.write("src/package.json", "");
  tmp.write(".git/HEAD", "");
  tmp.write("AGENTS.md/inside", "");  // a folder named like an instruction file
  // A link to a folder is not listed among the directories, while the link to a file on the next
  // line does count as a manifest.
  fs::create_directory_symlink(tmp / "src", tmp / "src-link");
  fs::create_symlink("Cargo.toml", tmp / "package.json");
  // The path goes through "src/.." to show that the summary reports the resolved folder.
  auto map = ws::inspect_workspace((tmp.path() / "src/..").string());
  EXPECT_EQ(map.to_json().dump(), bv::Json({{"path", tmp.path().string()},
                                            {"directories", {".git", "AGENTS.md", "src"}},
                                            {"manifests", {"Cargo.toml", "go.mod", "package.json"}},
                                            {"instructions", {"README.md"}}})
                                      .dump());
  EXPECT_EQ(bv::test::error_of([&] { ws::inspect_workspace((tmp.path() / "README.md").string()); }),
            "workspace path is not a directory");
  EXPECT_EQ(bv::test::error_of([&] { ws::inspect_workspace((tmp.path() / "none").string()); }), kNotFound);
}

}  // namespace
