/*
 * Checks the owner's signing key file and the table of trusted public keys against real files,
 * processes and a real database. The file tests compare the written key with what base64, openssl
 * and sha256sum make of it, so those programs must be installed, and one test kills forked
 * children in the middle of a write. The table tests trust, list and revoke keys and read the
 * events this leaves. The last test joins both halves, as create_owner_key writes the file and
 * trusts its public key in one call.
 */
#include "learning/keys.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "changes/journal.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"
#include "store/events.hpp"
#include "support/test_support.hpp"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;

// Two digits make one byte, so "302e" becomes 0x30 0x2e. An odd digit at the end is dropped
// without an error.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The first element is the program and the rest are its arguments, so args must not be empty. The
// input, if given, goes to the program's stdin.
process::Result run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  process::Command c;
  c.program = args.front();
  c.args.assign(args.begin() + 1, args.end());
  c.input = std::move(input);
  c.timeout = std::chrono::seconds(30);
  return process::run(std::move(c));
}

// The umask belongs to the whole process, so it is put back on scope exit, even when an ASSERT
// returns early from the test.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

private:
  mode_t old_;
};

class KeyFileTest : public ::testing::Test {
protected:
  fs::path key_path() const { return dir_.path() / "data" / std::string(kKeyFileName); }
  // Makes the folder that key_path() points into before a test writes there.
  void SetUp() override { fs::create_directories(dir_.path() / "data"); }
  test::TempDir dir_;
};

TEST_F(KeyFileTest, NewKeyIsAPrivateFileOfTheSeedThatOpensslReadsAlike) {
  // With mask 022 a file created as 0666 would end up 0644, so the 0600 below has to come from
  // write_new_key itself and not from the environment.
  ScopedUmask mask(022);
  ed25519::SigningKey key = write_new_key(key_path());

  struct stat st;
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // 07777 keeps the set-id and sticky bits in the comparison as well as the nine permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = test::read_file(key_path());
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(load_signing_key(key_path()).public_key(), key.public_key());

  // OpenSSL derives the public key from the seed in a PKCS#8 wrapper.
  auto seed = run({"base64", "-d", key_path().string()});
  ASSERT_TRUE(seed.success()) << seed.err;
  ASSERT_EQ(seed.out.size(), 32u);
  // The fixed header goes in front of the raw 32-byte seed and the result is fed in on stdin, so
  // openssl works from the seed alone and never sees our public key.
  auto derived = run({"openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"},
                     from_hex("302e020100300506032b657004220420") + seed.out);
  ASSERT_TRUE(derived.success()) << derived.err;
  ASSERT_GE(derived.out.size(), 32u);
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, so the tail is what has
  // to match.
  EXPECT_EQ(derived.out.substr(derived.out.size() - 32), key.public_key());

  // The key id is the start of sha256sum's digest of the 32 public bytes.
  auto digest = run({"sha256sum"}, key.public_key());
  ASSERT_TRUE(digest.success());
  // sha256sum prints hexadecimal, so 16 characters stand for the first 8 bytes of the digest.
  EXPECT_EQ(key_id(key.public_key()), digest.out.substr(0, 16));
  EXPECT_EQ(public_key_text(key), hash::base64_encode(key.public_key()));

  // A second creation never replaces the key.
  EXPECT_EQ(test::error_of([&] { write_new_key(key_path()); }), kKeyExists);
  EXPECT_EQ(test::read_file(key_path()), text);
}

TEST_F(KeyFileTest, SomethingElseAtThePathIsNeitherReplacedNorRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The path itself is judged, not what a link leads to. A dangling link still counts as existing
  // for creation, and a link to a perfectly good key file is still refused for loading.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
      {"a link to a key file",
       [](const fs::path& p) {
         ed25519::SigningKey k = write_new_key(p.parent_path() / "real.key");
         fs::create_symlink(p.parent_path() / "real.key", p);
       }},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path path = dir.path() / std::string(kKeyFileName);
    c.make(path);
    EXPECT_EQ(test::error_of([&] { write_new_key(path); }), kKeyExists) << c.name;
    EXPECT_EQ(test::error_of([&] { load_signing_key(path); }), kKeyNotFound) << c.name;
  }
  test::TempDir empty;
  // A missing file gives the same error as a folder or a link at the path.
  EXPECT_EQ(test::error_of([&] { load_signing_key(empty.path() / "missing.key"); }), kKeyNotFound);
}

TEST_F(KeyFileTest, LoadingReadsTrimmedCanonicalBase64OfThirtyTwoBytes) {
  // A fixed seed gives the same text and public key on every run, so the cases can cut and pad a
  // known value.
  const std::string seed(32, '\x07');
  const std::string text = hash::base64_encode(seed);
  const std::string public_key = ed25519::SigningKey::from_seed(seed).public_key();
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // nullptr: loads the key
  };
  // Only the ends are trimmed, so a line break in the middle is a decoding error: symbol 10 is the
  // newline byte and 20 its offset. Thirty-two bytes need one padding character, which cutting to
  // 43 removes. The 31 and 33 byte texts decode well and fail on length alone. Content that is not
  // UTF-8 is reported as a missing key.
  const std::vector<Case> cases = {
      {"as written", text, nullptr},
      {"line break after", text + "\n", nullptr},
      {"spaces around", "  " + text + " \r\n", nullptr},
      {"31 bytes", hash::base64_encode(std::string(31, '\x07')), "Invalid signing key"},
      {"33 bytes", hash::base64_encode(std::string(33, '\x07')), "Invalid signing key"},
      {"empty", "", "Invalid signing key"},
      {"no padding", text.substr(0, 43), "Invalid padding"},
      {"line break inside", text.substr(0, 20) + "\n" + text.substr(20), "Invalid symbol 10, offset 20."},
      {"not UTF-8", std::string("\xff\xfe") + text, kKeyNotFound.data()},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path path = dir.write("k", c.content);
    if (c.error) {
      EXPECT_EQ(test::error_of([&] { load_signing_key(path); }), c.error) << c.name;
    } else {
      EXPECT_EQ(load_signing_key(path).public_key(), public_key) << c.name;
    }
  }
}

// A kill at any durable step of the write leaves no key file or the whole key, never
// part of one: the seed is staged under another name and linked in whole.
TEST_F(KeyFileTest, KillAtEveryStepLeavesNoKeyOrTheWholeKey) {
  // A first undisturbed write records the steps, so the loop below covers each one without a fixed
  // count here.
  std::vector<std::string> steps;
  changeset::set_observer([&](const changeset::Step& s) { steps.emplace_back(s.kind); });
  write_new_key(dir_.path() / "probe.key");
  // The observer holds a reference to steps and would go on appending to it during later writes.
  changeset::set_observer({});
  ASSERT_GE(steps.size(), 3u);

  for (std::size_t kill_at = 1; kill_at <= steps.size(); ++kill_at) {
    test::TempDir data;
    const fs::path path = data.path() / std::string(kKeyFileName);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);
      std::size_t seen = 0;
      // SIGKILL cannot be caught, so no destructor or handler tidies up and the disk stays as it
      // was at that step.
      changeset::set_observer([&](const changeset::Step&) {
        if (++seen == kill_at) ::raise(SIGKILL);
      });
      // The child leaves through _exit on both paths, so it never returns into the test runner or
      // runs the destructors of the parent's temporary folders.
      try {
        write_new_key(path);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that finished or threw exits normally instead. That would mean the step was never
    // reached and the round had tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << steps[kill_at - 1];
    struct stat st;
    // lstat looks at the name itself, so a link at the path would be noticed and not followed.
    if (::lstat(path.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << steps[kill_at - 1];
      EXPECT_EQ(test::read_file(path).size(), 44u) << steps[kill_at - 1];
      EXPECT_EQ(load_signing_key(path).public_key().size(), 32u) << steps[kill_at - 1];
    } else {
      EXPECT_LT(kill_at, steps.size()) << "the last step comes after the key is in place";
    }
    // What the kill left staged holds the seed: start-up removes it, and nothing else.
    data.write(".brindlecot-notes.tmp", "kept");
    changeset::remove_staging_files(data.path());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data.path())) left.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".brindlecot-notes.tmp"};
    if (fs::exists(fs::symlink_status(path))) expected.push_back(std::string(kKeyFileName));
    EXPECT_EQ(left, expected) << steps[kill_at - 1];
  }
}

class TrustStoreTest : public ::testing::Test {
protected:
  void SetUp() override { db_ = db::EngineDb::open_in(dir_.path()); }

  std::string trust(std::string_view key, std::string_view label) {
    return db_->with([&](db::Connection& c) { return trust_key(c, key, label); });
  }
  std::vector<TrustedKey> list() {
    return db_->with([](db::Connection& c) { return list_trusted(c); });
  }
  // Reads the column directly, so the tests can see the exact text that was stored.
  std::string stored_key(const std::string& id) {
    return db_->with([&](db::Connection& c) {
      auto st = c.prepare("SELECT public_key FROM trusted_keys WHERE key_id = ?1");
      st.bind(1, id);
      return st.step() ? st.text(0) : std::string("<none>");
    });
  }
  std::vector<std::string> event_summaries() {
    std::vector<std::string> out;
    for (const auto& e : db_->with([](db::Connection& c) { return events::list(c, std::nullopt, 500); }))
      if (e.kind == "update.installed") out.push_back(e.summary);
    return out;
  }

  test::TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the database closes before its folder is
  // removed.
  std::unique_ptr<db::EngineDb> db_;
};

TEST_F(TrustStoreTest, RefusedKeysWriteNothing) {
  const std::string good = public_key_text(ed25519::SigningKey::generate());
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The checks run in stages: base64, then length, then the point itself. The last two points do
  // lie on the curve and are refused all the same, because their order is small. A leading byte
  // with 62 zero digits makes 64 digits, hence 32 bytes.
  const std::vector<Case> cases = {
      {"no padding", good.substr(0, 43), "Public key must be base64"},
      {"line break inside", good.substr(0, 10) + "\n" + good.substr(10), "Public key must be base64"},
      {"not base64", "not a key", "Public key must be base64"},
      {"31 bytes", hash::base64_encode(std::string(31, '\x01')), "Public key must be 32 bytes"},
      {"33 bytes", hash::base64_encode(std::string(33, '\x01')), "Public key must be 32 bytes"},
      {"off the curve", hash::base64_encode(from_hex("02" + std::string(62, '0'))), "Invalid Ed25519 public key"},
      {"the neutral point", hash::base64_encode(from_hex("01" + std::string(62, '0'))), "Invalid Ed25519 public key"},
      {"a point of order 8",
       hash::base64_encode(from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85")),
       "Invalid Ed25519 public key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::error_of([&] { trust(c.text, "label"); }), c.error) << c.name;
  EXPECT_TRUE(list().empty());
  // A refused key must leave no event either, or the log would report trust that was never given.
  EXPECT_TRUE(event_summaries().empty());
}

TEST_F(TrustStoreTest, KeysAreStoredTrimmedWithTheirLabelCutToOneHundredCharacters) {
  ed25519::SigningKey key = ed25519::SigningKey::generate();
  const std::string text = public_key_text(key);
  std::string label;
  for (int i = 0; i < 150; ++i) label += (i % 2 ? "é" : "k");  // characters, not bytes

  const std::string id = trust(" \n" + text + "\t\n", label);
  EXPECT_EQ(id, key_id(key.public_key()));
  EXPECT_EQ(stored_key(id), text);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, label.substr(0, 150));  // 50 one-byte + 50 two-byte characters
  // Only the stored label is cut. The event keeps all 150 characters.
  EXPECT_EQ(event_summaries(), std::vector<std::string>{"Trusted owner key " + id + " (" + label + ")"});

  // An empty label is a label.
  const std::string other = trust(public_key_text(ed25519::SigningKey::generate()), "");
  EXPECT_EQ(list().back().key_id, other);
  EXPECT_EQ(list().back().label, "");
}

TEST_F(TrustStoreTest, TrustingAgainRewritesTheRowAndMovesItLast) {
  const std::string a = trust(public_key_text(ed25519::SigningKey::generate()), "first");
  const std::string b = trust(public_key_text(ed25519::SigningKey::generate()), "second");
  // Rows written within the same second keep their write order.
  ASSERT_EQ(list().front().key_id, a);
  // Passing the stored text back in gives the same key id, so the row is replaced and no second
  // one is added.
  const std::string again = trust(stored_key(a), "renamed");
  EXPECT_EQ(again, a);
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key_id, b);
  EXPECT_EQ(rows[1].key_id, a);
  EXPECT_EQ(rows[1].label, "renamed");
  // Each call to trust() writes its own event, the repeated one included.
  EXPECT_EQ(event_summaries().size(), 3u);
}

TEST_F(TrustStoreTest, RevokingMatchesTheExactKeyIdOnce) {
  const std::string id = trust(public_key_text(ed25519::SigningKey::generate()), "k");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Makes sure the upper-case form really differs, otherwise the refusal below would be tested
  // with the valid id.
  ASSERT_NE(upper, id);
  auto revoke = [&](const std::string& k) { db_->with([&](db::Connection& c) { revoke_key(c, k); }); };
  EXPECT_EQ(test::error_of([&] { revoke(upper); }), "Key was not trusted");
  EXPECT_EQ(test::error_of([&] { revoke(" " + id); }), "Key was not trusted");
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(test::error_of([&] { revoke(id); }), "<no error>");
  // Revoking is not repeatable: once the row is gone, the same id is an error.
  EXPECT_EQ(test::error_of([&] { revoke(id); }), "Key was not trusted");
  EXPECT_TRUE(list().empty());
}

TEST_F(TrustStoreTest, OnlyTheOwnerNodeCreatesTheKeyAndTrustsIt) {
  const fs::path path = dir_.path() / std::string(kKeyFileName);
  for (const char* role : {"unconfigured", "team"}) {
    settings::EngineSettings s;
    s.node_role = role;
    EXPECT_EQ(test::error_of([&] { db_->with([&](db::Connection& c) { create_owner_key(c, s, path); }); }),
              "Only the Owner Node creates a signing key")
        << role;
    // The role is checked before the file is made. symlink_status would also reveal a dangling
    // link at the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << role;
  }
  settings::EngineSettings owner;
  owner.node_role = "owner";
  const std::string id = db_->with([&](db::Connection& c) { return create_owner_key(c, owner, path); });
  // The returned id belongs to the key now on disk, and the single trusted row carries the same
  // id, so the file and the table agree.
  EXPECT_EQ(id, key_id(load_signing_key(path).public_key()));
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key_id, id);
  EXPECT_EQ(rows[0].label, kOwnLabel);
  // The existing file stops a second creation, so the owner's key cannot be swapped by calling
  // this again.
  EXPECT_EQ(test::error_of([&] { db_->with([&](db::Connection& c) { create_owner_key(c, owner, path); }); }),
            kKeyExists);
}

}  // namespace
}  // namespace bv::updates
