// The application's own update: releases signed by Debian's minisign and checked by us,
// bundles downloaded from the HTTPS fake on 127.0.0.1 and unpacked into a real install
// tree, and the command sentences around them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "exec/processes.hpp"
#include "ipc/startup.hpp"
#include "platform/app_update_commands.hpp"
#include "platform/release_world.hpp"
#include "store/db.hpp"
#include "store/events.hpp"
#include "support/network_log.hpp"
#include "store/netlog.hpp"

namespace bv::app_update {
namespace {

using namespace std::chrono_literals;
using engine_commands::AppUpdateDeps;
using test::ReleaseFields;
using test::ReleaseWorld;
using test::TarEntry;

// Errors from the two commands start with these sentences, followed by the reason. The sentences
// about a missing, different or absent version carry no prefix.
constexpr const char* kCheckFailed = "Unable to check for an application update: ";
constexpr const char* kInstallFailed = "Unable to install the application update: ";

// Each test has its own release server, signing key and install tree in `world`, and a database
// for the network log. `world` is declared first because the database file lies in its folder, and
// members are built in the order they are declared.
class AppUpdate : public ::testing::Test {
protected:
  ReleaseWorld world;
  std::shared_ptr<db::EngineDb> engine = db::EngineDb::open(world.dir / "engine.sqlite3");
  netlog::AppSlot slot;
  // The restart is only recorded here, so a successful install leaves the program's path in this
  // list and the test process goes on running.
  std::vector<std::filesystem::path> restarted;

  AppUpdate() { slot.set(engine); }

  // `current` is the version the updater believes is running, whatever the install tree holds.
  // Releases are compared with it, so a test can make the same manifest look newer or not.
  AppUpdateDeps deps(const std::string& current = "1.0.0") {
    AppUpdateDeps d;
    d.updater = world.config(current);
    // Requests of the check and of the install are both logged under this one purpose.
    d.updater.report = netlog::reporter(slot, netlog::kAppUpdateCheck);
    d.restart = [this](const std::filesystem::path& program) { restarted.push_back(program); };
    return d;
  }
  // The check's answer as text: the record's JSON, "null", or the error sentence.
  std::string check_result(const AppUpdateDeps& d) {
    try {
      const auto info = engine_commands::check_app_update(d);
      return info ? info->to_json().dump() : "null";
    } catch (const Error& e) {
      return e.what();
    }
  }
  // Installs the version the user was shown and gives back the error's text, or "<no error>" when
  // the install went through.
  std::string install_error(const std::string& expected) {
    return test::error_of([&] { engine_commands::install_app_update(deps(), expected); });
  }
  std::vector<std::string> logged() { return test::logged_requests(*engine); }
};

TEST(AppUpdateConfig, DefaultsAndABuildWithoutEndpoint) {
  // A default configuration has neither endpoint nor key and no install root, so a build that sets
  // none of them cannot update itself.
  const Config c;
  EXPECT_EQ(c.endpoint, "");
  EXPECT_EQ(c.public_key, "");
  EXPECT_EQ(c.connect_limit, 15s);
  EXPECT_EQ(c.manifest_limit, 30s);
  EXPECT_EQ(c.download_limit, 30min);
  EXPECT_FALSE(c.install_root.has_value());
  EXPECT_EQ(kMaxManifestBytes, 1u << 20);
  EXPECT_EQ(kMaxEntries, 10'000u);
  EXPECT_EQ(kMaxUnpackedBytes, 1ull << 30);

  test::TempDir dir;
  test::ReleaseKey key(dir.path(), "k");
  struct Case {
    std::string endpoint, key, sentence;
  };
  const std::string bad_endpoint =
      "Unable to configure the application updater: the release endpoint must be an https address ending in "
      "/releases/latest.json";
  const std::string bad_key = "Unable to configure the application updater: the updater public key is not a minisign public key";
  // A missing endpoint and a missing key share one sentence. With both present, the endpoint must
  // use https, end in the expected path and carry no user or password. The last two keys are a
  // public key cut to 23 characters and the text of the secret key file.
  const Case cases[] = {
      {"", "", "Unable to configure the application updater: this build has no release endpoint"},
      {"https://127.0.0.1/releases/latest.json", "", "Unable to configure the application updater: this build has no release endpoint"},
      {"http://127.0.0.1/releases/latest.json", key.public_key(), bad_endpoint},
      {"https://127.0.0.1/releases/other.json", key.public_key(), bad_endpoint},
      {"https://u:p@127.0.0.1/releases/latest.json", key.public_key(), bad_endpoint},
      {"https://127.0.0.1/releases/latest.json", "RWQ" + key.public_key().substr(3, 20), bad_key},
      {"https://127.0.0.1/releases/latest.json", test::read_file(dir / "k.key"), bad_key},
  };
  // Check and install must refuse with the same sentence, so both read the configuration before
  // anything else. Nothing listens for these addresses; no request is needed to reach the error.
  for (const auto& c : cases) {
    AppUpdateDeps d;
    d.updater.endpoint = c.endpoint;
    d.updater.public_key = c.key;
    EXPECT_EQ(test::error_of([&] { engine_commands::check_app_update(d); }), c.sentence) << c.endpoint;
    EXPECT_EQ(test::error_of([&] { engine_commands::install_app_update(d, "2.0.0"); }), c.sentence) << c.endpoint;
  }
  // The key file as a whole is read as well as its key line.
  EXPECT_EQ(parse_public_key(test::read_file(dir / "k.pub")).key, parse_public_key(key.public_key()).key);
}

TEST_F(AppUpdate, ReleasesAsTheCheckSeesThem) {
  // A second key with valid signatures of its own, to tell "signed by another key" from "does not
  // verify".
  test::ReleaseKey stranger(world.dir.path(), "stranger");
  auto fields = world.serve_bundle("2.0.0", test::release_tar_gz(test::version_folder("2.0.0")));
  // The signature covers the exact text that is carried in the manifest, so both come from the
  // same `f.text()`. `legacy` picks the older signature form, which must be accepted as well.
  auto signed_text = [&](const ReleaseFields& f, bool legacy = false) {
    return test::manifest_of(f.text(), world.key.sign(f.text(), legacy));
  };
  // Changes a copy, so the shared `fields` stay as served and the cases do not affect each other.
  auto with = [&](auto change) {
    ReleaseFields f = fields;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::string manifest;
    std::string expected;
  };
  // Empty notes are reported as an empty text, but a missing date as null.
  const std::string record = R"({"version":"2.0.0","currentVersion":"1.0.0","notes":"","date":null})";
  const auto noted = with([](ReleaseFields& f) {
    f.notes = "Faster starts";
    f.date = "2026-12-01T10:00:00+01:00";
  });
  // A signature of one text carried with another.
  auto swapped = [&](const ReleaseFields& signed_fields, const ReleaseFields& carried, bool legacy) {
    return test::manifest_of(carried.text(), world.key.sign(signed_fields.text(), legacy));
  };
  auto trusted_changed = [&] {
    // The replacement has the same 24 characters but for one, so the signature's layout is intact
    // and only the text of the trusted comment differs. That text is signed separately from the
    // release, hence its own error sentence.
    std::string sig = world.key.sign(fields.text());
    const auto at = sig.find("trusted comment: release");
    sig.replace(at, 24, "trusted comment: relea5e");
    return test::manifest_of(fields.text(), sig);
  };
  // The equal and older releases carry valid signatures, so it is the version comparison that
  // answers "null": replaying an old signed release cannot bring a downgrade. The altered cases
  // change one field after signing. The target, address and version cases are properly signed,
  // which shows that a good signature does not excuse a field from its own check.
  const Case cases[] = {
      {"newer, prehashed", signed_text(fields), record},
      {"newer, legacy", signed_text(fields, true), record},
      {"newer with notes and date", signed_text(noted),
       R"({"version":"2.0.0","currentVersion":"1.0.0","notes":"Faster starts","date":"2026-12-01T10:00:00+01:00"})"},
      {"equal", signed_text(with([](ReleaseFields& f) { f.version = "1.0.0"; })), "null"},
      {"older, replayed", signed_text(with([](ReleaseFields& f) { f.version = "0.9.12"; }), true), "null"},
      {"text altered, prehashed", swapped(fields, with([](ReleaseFields& f) { f.size += 1; }), false),
       std::string(kCheckFailed) + "the release signature does not verify"},
      {"text altered, legacy", swapped(fields, with([](ReleaseFields& f) { f.version = "2.0.1"; }), true),
       std::string(kCheckFailed) + "the release signature does not verify"},
      {"trusted comment altered", trusted_changed(), std::string(kCheckFailed) + "the release's trusted comment does not verify"},
      {"another key", test::manifest_of(fields.text(), stranger.sign(fields.text())),
       std::string(kCheckFailed) + "the release is signed by another key"},
      {"other target", signed_text(with([](ReleaseFields& f) { f.target = "aarch64-debian12"; })),
       std::string(kCheckFailed) + "the release is for aarch64-debian12, not for x86_64-test1"},
      {"http url", signed_text(with([](ReleaseFields& f) { f.url = "http://127.0.0.1/bundles/2.0.0.tar.gz"; })),
       std::string(kCheckFailed) + "the release bundle's address must be an https address"},
      {"version ../x", signed_text(with([](ReleaseFields& f) { f.version = "../x"; })),
       std::string(kCheckFailed) + "the release version is not a plain version: ../x"},
      {"no signature", R"({"release":"{}"})", std::string(kCheckFailed) + "the release manifest needs a `release` and a `signature` text"},
      {"not JSON", "<html>", std::string(kCheckFailed) + "the release manifest is not valid JSON: "},
  };
  for (const auto& c : cases) {
    world.manifest_text = c.manifest;
    const std::string got = check_result(deps());
    // An expected text that ends in a space is only a beginning, because the JSON parser's own
    // words follow it. All others must match in full.
    if (c.expected.back() == ' ')
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
  // Only the manifest was asked for, each time, and each request is in the network log.
  EXPECT_EQ(world.server.count("GET", "/bundles/2.0.0.tar.gz"), 0u);
  const auto log = logged();
  // One entry for each case means that even refused manifests are logged, and that no check asked
  // for anything twice.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log.front(), "GET " + world.endpoint() + " 200 app update check");
}

TEST_F(AppUpdate, ManifestThatIsMissingOrTooLarge) {
  // One byte past the limit of 1 MiB. The spaces are not JSON either, so the sentence about the
  // size shows that the limit is applied before parsing.
  world.manifest_text = std::string(kMaxManifestBytes + 1, ' ');
  EXPECT_EQ(check_result(deps()), std::string(kCheckFailed) + "the release manifest is larger than 1 MiB");
  // Only the next request gets the 404; it takes precedence over the oversized text, which is
  // still in place.
  world.server.queue("GET", std::string(kEndpointPath), fake::Reply::status_only(404));
  EXPECT_EQ(check_result(deps()), std::string(kCheckFailed) + http::status_error(404, world.endpoint()));
  // Both requests are logged, the one cut short at the limit with its status.
  auto log = logged();
  // Sorting makes the comparison independent of the order in which the log returns its entries.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"GET " + world.endpoint() + " 200 app update check",
                                           "GET " + world.endpoint() + " 404 app update check"}));
}

TEST_F(AppUpdate, InstallsAndHandsTheNewProgramToTheRestart) {
  // A first install puts 1.5.0 between the initial 1.0.0 and 2.0.0, so that the second install has
  // an old version to clear away.
  world.publish_version("1.5.0");
  ASSERT_EQ(install_error("1.5.0"), "<no error>");
  // The names start with "./", as many tar programs write them, and the modes carry bits that must
  // not survive: set-user-id on the program, and both set-id bits and group write on the data
  // file.
  auto bundle = test::release_tar_gz({
      {"./", "", AE_IFDIR, 0755},
      {"./bin/brindlecot-vuzi", "new program", AE_IFREG, 04755},
      {"./share/data.txt", "data", AE_IFREG, 06664},
      {"./share/tool", "tool", AE_IFREG, 0700},
  });
  world.publish(world.serve_bundle("2.0.0", bundle));
  ASSERT_EQ(install_error("2.0.0"), "<no error>");

  const auto root = world.root;
  // The link's target is relative to the root, so the tree can be moved without breaking it.
  EXPECT_EQ(std::filesystem::read_symlink(root / "current"), "versions/2.0.0");
  EXPECT_EQ(test::read_file(root / "current/bin/brindlecot-vuzi"), "new program");
  // Set-id bits and group or other write bits are masked, not refused.
  auto mode = [](const std::filesystem::path& p) {
    // `lstat` looks at the entry itself and does not follow a link. The mask 07777 keeps the
    // set-id bits in the result, so a surviving one would show.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // 04755 loses its set-id bit and becomes 0755.
  EXPECT_EQ(mode(root / "versions/2.0.0/bin/brindlecot-vuzi"), 0755u);
  // 06664 loses both set-id bits and the group's write bit, which leaves 0644.
  EXPECT_EQ(mode(root / "versions/2.0.0/share/data.txt"), 0644u);
  // Modes are not just masked: an executable of 0700 gains read and execute for all users and ends
  // as 0755.
  EXPECT_EQ(mode(root / "versions/2.0.0/share/tool"), 0755u);
  EXPECT_EQ(mode(root / "versions/2.0.0"), 0755u);
  // The previous version stays, the one before it goes; nothing else is left in the root.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(root / "versions")) kept.push_back(e.path().filename());
  std::sort(kept.begin(), kept.end());
  // The kept version is the one `current` named before this install, 1.5.0. It is not the 1.0.0
  // that `deps()` still gives as the running version.
  EXPECT_EQ(kept, (std::vector<std::string>{"1.5.0", "2.0.0"}));
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(root)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  // Whatever the install needed along the way, the root again holds only the link and the versions
  // folder.
  EXPECT_EQ(top, (std::vector<std::string>{"current", "versions"}));

  ASSERT_EQ(restarted.size(), 2u);
  // The restart gets the path inside the version's own folder and not one through `current`, so a
  // later move of the link does not change what is started.
  EXPECT_EQ(restarted[1], root / "versions/2.0.0/bin/brindlecot-vuzi");
  // Both requests of each install are in the network log.
  const auto log = logged();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) { return l == "GET " + world.server.base_url() + "/bundles/2.0.0.tar.gz 200 app update check"; }),
            1);
  // Two installs, each with one manifest and one bundle request, make four entries.
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(AppUpdate, RefusedBundlesLeaveTheTreeAsItWas) {
  const std::string good = test::release_tar_gz(test::version_folder("2.0.0"));
  std::string flipped = good;
  // One changed bit leaves the length as announced, so only the checksum can reveal it.
  flipped[flipped.size() / 2] ^= 0x10;
  // Nearly every bad bundle also holds a proper program, so the refusal comes from the entry under
  // test and not from a missing program.
  auto program = [] { return TarEntry{"bin/brindlecot-vuzi", "p", AE_IFREG, 0755}; };
  std::vector<TarEntry> many;
  // One entry more than the limit of 10,000. The files are empty, so the size limit plays no part.
  for (int i = 0; i < 10'001; ++i) many.push_back({"f/" + std::to_string(i), "", AE_IFREG, 0644});
  struct Case {
    const char* name;
    std::string served;
    std::string announced;  // the bundle the signed release describes
    std::string sentence;
  };
  auto one = [&](TarEntry bad) { return test::release_tar_gz({program(), bad}); };
  TarEntry hard{"bin/other", "", AE_IFREG, 0755};
  // A hard link has the type of a regular file in its mode, so it has to be recognised by its link
  // field. It is refused even though it points inside the bundle.
  hard.hard_link = true;
  hard.link = "bin/brindlecot-vuzi";
  TarEntry huge{"big", "", AE_IFREG, 0644};
  // Only the header claims a size one byte over 1 GiB; there is no such content. The refusal must
  // therefore come from the declared size, without unpacking that much first.
  huge.declared_size = static_cast<std::int64_t>(kMaxUnpackedBytes) + 1;
  // An empty `announced` means the release describes exactly what is served, so size and checksum
  // agree and the contents are what gets refused. The first three cases announce the good bundle
  // but serve another. Names are compared after cleaning: "./bin//brindlecot-vuzi" and
  // "bin/brindlecot-vuzi" count as one.
  const std::vector<Case> cases = {
      {"a bit flipped", flipped, good, "the bundle does not match its checksum"},
      {"truncated", good.substr(0, good.size() - 10), good, "the bundle is shorter than announced"},
      {"longer than size", good + "x", good, "the bundle is larger than announced"},
      {"../x", one({"../x", "x"}), "", "the bundle holds an unsafe name: ../x"},
      {"/etc/x", one({"/etc/x", "x"}), "", "the bundle holds an unsafe name: /etc/x"},
      {"a/../../x", one({"a/../../x", "x"}), "", "the bundle holds an unsafe name: a/../../x"},
      {"symlink", one({"bin/link", "", AE_IFLNK, 0777, "/etc/passwd"}), "", "the bundle holds a link: bin/link"},
      {"hard link", one(hard), "", "the bundle holds a link: bin/other"},
      {"FIFO", one({"fifo", "", AE_IFIFO, 0644}), "", "the bundle holds a pipe: fifo"},
      {"device", one({"dev/null", "", AE_IFCHR, 0666}), "", "the bundle holds a device or special file: dev/null"},
      {"repeated name", one(program()), "", "the bundle names bin/brindlecot-vuzi twice"},
      {"repeated through ./", one({"./bin//brindlecot-vuzi", "q", AE_IFREG, 0755}), "",
       "the bundle names bin/brindlecot-vuzi twice"},
      {"10,001 entries", test::release_tar_gz(many), "", "the bundle has more than 10,000 entries"},
      {"over the unpacked limit", one(huge), "", "the bundle unpacks to more than 1 GiB"},
      {"no program", test::release_tar_gz({{"bin/other", "p", AE_IFREG, 0755}}), "",
       "the bundle holds no program at bin/brindlecot-vuzi"},
      {"not a tar", std::string(4096, 'z'), "", "the bundle is not a gzip tar archive: "},
  };
  // Taken once before the loop, so a trace left by one case would also show in those after it.
  const auto before = test::tree_fingerprint(world.root);
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own version and address, so no handler or release is shared between cases.
    const std::string version = "2.0." + std::to_string(++n);
    const std::string announced = c.announced.empty() ? c.served : c.announced;
    world.server.on("GET", "/bundles/" + version, [served = c.served](const fake::Recorded&) {
      return fake::Reply::text(served, 200, "application/gzip");
    });
    ReleaseFields f;
    f.version = version;
    f.url = world.server.base_url() + "/bundles/" + version;
    // The signed release states the size and checksum of the announced bundle, which may differ
    // from the one served.
    f.size = announced.size();
    f.sha256 = hash::sha256_hex(announced);
    world.publish(f);
    const std::string got = install_error(version);
    const std::string expected = kInstallFailed + c.sentence;
    if (expected.back() == ' ')
      EXPECT_EQ(got.substr(0, expected.size()), expected) << c.name;
    else
      EXPECT_EQ(got, expected) << c.name;
    // A refusal may come midway through unpacking, so the tree is compared after each case:
    // neither a partial version nor a moved link may remain.
    EXPECT_EQ(test::tree_fingerprint(world.root), before) << c.name;
  }
  EXPECT_TRUE(restarted.empty());
}

// The checks run in a fixed order: a version must be given, a newer release must exist, it must be
// the one asked for, and the copy must be able to update itself. Each step below passes the
// earlier ones.
TEST_F(AppUpdate, InstallSentencesInTheirOrder) {
  world.publish_version("2.0.0");
  const auto before = test::tree_fingerprint(world.root);
  EXPECT_EQ(install_error(""), "An update version is required");
  EXPECT_EQ(install_error(" \t "), "An update version is required");
  // Blanks alone count as no version, but a version is not trimmed: " 2.0.0" is taken as another
  // version than the "2.0.0" on offer.
  EXPECT_EQ(install_error(" 2.0.0"), "A different application update is available. Check again before installing.");
  // A check showed 2.0.0; the manifest now names 2.1.0.
  world.publish_version("2.1.0");
  // The install reads the manifest anew and will not replace the shown version with a newer one.
  // The user has to see 2.1.0 in a check before it can be installed.
  EXPECT_EQ(install_error("2.0.0"), "A different application update is available. Check again before installing.");
  EXPECT_EQ(check_result(deps()), R"({"version":"2.1.0","currentVersion":"1.0.0","notes":"","date":null})");
  // Nothing newer than the running version.
  EXPECT_EQ(test::error_of([&] { engine_commands::install_app_update(deps("2.1.0"), "2.1.0"); }),
            "No application update is currently available");
  // A copy outside the layout (a build tree, a system package).
  auto outside = deps();
  outside.updater.install_root.reset();
  EXPECT_EQ(test::error_of([&] { engine_commands::install_app_update(outside, "2.1.0"); }),
            std::string(kInstallFailed) + "this copy cannot update itself");
  auto no_link = deps();
  // An install root is set this time, but it is not the tree that holds `current`. The answer is
  // the same as for no root at all.
  no_link.updater.install_root = world.dir / "prefix";
  EXPECT_EQ(test::error_of([&] { engine_commands::install_app_update(no_link, "2.1.0"); }),
            std::string(kInstallFailed) + "this copy cannot update itself");
  // A copy whose install folder this user cannot write.
  std::filesystem::permissions(world.root, std::filesystem::perms(0555));
  std::string unwritable;
  bool dropped = false;
  // A process with root's rights could write the folder regardless of its mode. Those rights are
  // given up on a thread of its own, so the rest of the test keeps them.
  std::thread([&] {
    dropped = test::drop_file_override_for_this_thread();
    if (dropped) unwritable = install_error("2.1.0");
  }).join();
  // The mode is restored before the assertion, which would leave the test at once on failure and
  // with it a folder that cannot be cleaned up.
  std::filesystem::permissions(world.root, std::filesystem::perms(0755));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(unwritable, std::string(kInstallFailed) + "this copy cannot update itself");
  // The manifest was published anew between the calls, but no refused install touched the tree.
  EXPECT_EQ(test::tree_fingerprint(world.root), before);
  EXPECT_TRUE(restarted.empty());
}

TEST_F(AppUpdate, OneInstallAtATimeAndQuitEndsADownload) {
  const std::string bundle = test::release_tar_gz(test::version_folder("2.0.0"));
  // The server sends 100 bytes and then holds the connection open, so the first install stays in
  // its download for as long as the test needs.
  world.server.on("GET", "/bundles/slow", [&](const fake::Recorded&) {
    return fake::Reply::stream(200, "application/gzip").chunk(bundle.substr(0, 100)).stall();
  });
  ReleaseFields f;
  f.version = "2.0.0";
  f.url = world.server.base_url() + "/bundles/slow";
  // The size and checksum are those of the whole bundle, so the stalled download counts as
  // unfinished and not as wrong.
  f.size = bundle.size();
  f.sha256 = hash::sha256_hex(bundle);
  world.publish(f);
  const auto before = test::tree_fingerprint(world.root);

  CancelToken quit;
  auto first = std::async(std::launch::async, [&] {
    // The install takes no token as an argument; the scope makes `quit` the current one for this
    // thread. It must be opened inside the task, since that is where the install runs.
    cancel::Scope scope(&quit);
    return install_error("2.0.0");
  });
  // Once the bundle has been asked for, the first install is sure to be under way. Without this
  // wait the second call could get there first.
  ASSERT_TRUE(world.server.wait_for("GET", "/bundles/slow", 1));
  // The second install is refused at once and does not wait for the first to end.
  EXPECT_EQ(install_error("2.0.0"), std::string(kInstallFailed) + "another installation is under way");
  quit.cancel();
  // The cancel must break into a read that is waiting for data; the server is released only
  // afterwards, so it cannot be what ended the download.
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), std::string(kInstallFailed) + "the installation was cancelled");
  world.server.release_stalls();
  EXPECT_EQ(test::tree_fingerprint(world.root), before);
  EXPECT_TRUE(restarted.empty());
  // The lock went with the cancelled install.
  world.publish_version("2.0.0");
  // A lock still held would give "another installation is under way" here.
  EXPECT_EQ(install_error("2.0.0"), "<no error>");
}

TEST_F(AppUpdate, RestartComesAfterTheExitStepsWithTheOriginalArguments) {
  world.publish_version("2.0.0");
  test::TempDir ws;
  processes::ProcessSupervisor supervisor;
  // A real child process is started, so the test can see whether it is gone at the moment of the
  // restart.
  const auto server = supervisor.start(*engine, ws.path(), BV_DEV_SERVER_FIXTURE, {"serve", "4"}, std::nullopt);
  ASSERT_TRUE(server.pid.has_value());
  const int pid = static_cast<int>(*server.pid);
  ipc::Startup startup;
  // The step gives the processes 300 ms when the exit steps run. It is only registered here and
  // does nothing until `run_exit()`.
  startup.add_exit_step([&] { supervisor.stop_all(*engine, 300ms); });

  // As the program wires it: the install hands the program over and asks the shell to quit.
  RestartSlot slot;
  int quits = 0;
  auto d = deps();
  // The install's part ends with storing the program's path and counting a request to quit;
  // starting the new program is left to `restart_if_requested`.
  d.restart = [&](const std::filesystem::path& program) {
    slot.hand_over(program);
    ++quits;
  };
  engine_commands::install_app_update(d, "2.0.0");
  ASSERT_EQ(quits, 1);
  // The install itself stops nothing: the child runs on until the exit steps.
  EXPECT_FALSE(test::ended(pid));

  // The shell has quit: its exit hook ran the exit steps, then run() returned.
  startup.run_exit();
  // The first argument is the old path of the program and is passed on unchanged, while the
  // program to start is named separately. "a b" must stay one argument, which it would not if the
  // list went through a shell.
  const std::vector<std::string> args{"/opt/bv/bin/brindlecot-vuzi", "--automation", "a b"};
  std::filesystem::path program;
  std::vector<std::string> given;
  bool server_ended = false;
  // The child's state is read inside the callback, because the order matters: it must have ended
  // before the new program starts, not merely by the end of the test.
  EXPECT_TRUE(restart_if_requested(slot, args, [&](const std::filesystem::path& p, const std::vector<std::string>& a) {
    program = p;
    given = a;
    server_ended = test::ended(pid);
  }));
  EXPECT_EQ(program, world.root / "versions/2.0.0/bin/brindlecot-vuzi");
  EXPECT_EQ(given, args);
  EXPECT_TRUE(server_ended);

  // A quit without an install restarts nothing.
  RestartSlot empty;
  // With nothing handed over, the answer is false and the callback must not run; it reports a
  // failure if it does.
  EXPECT_FALSE(restart_if_requested(empty, args, [](const std::filesystem::path&, const std::vector<std::string>&) {
    ADD_FAILURE() << "restarted without an install";
  }));
}

}  // namespace
}  // namespace bv::app_update
