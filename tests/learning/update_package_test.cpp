/*
 * Pins down the update package format from both ends: how versions are split and compared, how
 * manifest and package text is written and read back, and what a build accepts. A build turns an
 * owner's rules, model profiles and optional bundle into components, puts the manifest inside the
 * package as a signed string, and reading unwraps these layers in the opposite order. Format tests
 * call the functions on hand-made text, while the build tests take their databases, settings and
 * signing key from UpdateTeam. Those build tests need the verified role source that the fixture
 * installs before each of them.
 */
#include "learning/package.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "core/hash.hpp"
#include "core/version.hpp"
#include "learning/commands.hpp"
#include "learning/update_team.hpp"
#include "learning/updates.hpp"
#include "support/test_support.hpp"

namespace bv::updates {
namespace {

using test::UpdateTeam;

// The role source is set through free functions and not held by the fixture, so TearDown puts an
// empty one back. Without that it would stay in place for tests run later in the same process.
class UpdatePackage : public ::testing::Test {
protected:
  void SetUp() override { roles::install_verified_role(); }
  void TearDown() override { settings::set_verified_role_source({}); }
};

TEST(VersionParts, CutsAtDotsAndHyphensAndReadsEachPieceAsANumber) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> parts;
  };
  // A piece counts as a number only if the whole of it parses, and otherwise becomes 0: "v1.2"
  // gives 0 and 2. One leading plus is accepted, a space is not. Empty text still yields one part.
  // The largest 64-bit value fits; one more becomes 0 instead of sticking at the maximum, and the
  // piece after it is still read.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"1.2.3-beta", {1, 2, 3, 0}},
      {"1.2.3-1", {1, 2, 3, 1}},
      {"v1.2", {0, 2}},
      {"+5", {5}},
      {"++5", {0}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {" 1", {0}},
      {"18446744073709551615", {std::numeric_limits<std::uint64_t>::max()}},
      {"18446744073709551616.1", {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_parts(c.text), c.parts) << c.text;
}

TEST(VersionParts, ComparesPositionByPositionWithMissingPositionsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Since "beta" reads as 0 and a missing position is 0 too, "1.2.3-beta" equals "1.2.3", while
  // "1.2.3-1" ranks above it. This is not semantic versioning, where a suffix after a hyphen ranks
  // lower. Positions compare as numbers, so 1.10.0 beats 1.9.9.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},         {"1.10.0", "1.9.9", 1}, {"1.2.3-beta", "1.2.3", 0},
      {"1.2.3-1", "1.2.3", 1},     {"v1.2", "0.2", 0},     {"1.1", "1.1.0", 0},
      {"1.1", "1.0.9", 1},         {"1.1", "2", -1},       {"0", "", 0},
      {"18446744073709551616", "0", 0},
  };
  // Swapping the arguments must flip the sign, which also proves that equal pairs give 0 both
  // ways.
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

// The hand-written writer must produce what the JSON library writes, byte for byte.
TEST(PackageFormat, ManifestTextMatchesTheJsonLibrarysCompactForm) {
  Manifest m;
  m.package_version = "1.2.3";
  m.channel = "stable";
  m.created_at = "2026-03-01T14:05:09.123456+01:00";
  m.min_app_version = "1.0.9";
  // The NUL is appended as a character because a string literal converted to std::string ends at
  // its first zero byte. The text mixes short escapes, control bytes that need the long form, and
  // characters of two and four UTF-8 bytes.
  m.notes = std::string("quote \" backslash \\ / tab\t nl\n cr\r bs\b ff\f nul") + '\0' +
            "\x01\x1f\x7f é 🚀 end";
  m.components.push_back(component("rules", "owner-rules", "1.2.3", "[]"));
  // Quotes and a newline in the name check that component fields are escaped like the top-level
  // ones. The explicit length 2 keeps the payload's leading zero byte.
  m.components.push_back(component("app", "weird \"name\"\n", "1.2.3", std::string("\0\xff", 2)));
  Json expected = m.to_json();
  EXPECT_EQ(write_manifest(m), expected.dump());
  EXPECT_EQ(read_manifest(write_manifest(m)).to_json(), expected);

  // 88 characters is the base64 length of a 64-byte Ed25519 signature. This filler verifies
  // against nothing, so the round trip below also shows that reading a package does not check its
  // signature.
  Package p{"bcq/1", write_manifest(m), std::string(88, 'A'), "0123456789abcdef"};
  // The comparison is of bytes, so the order in which these members are set matters as much as
  // their values and the two-space indent.
  Json outer = Json::object();
  outer["format"] = p.format;
  outer["manifest"] = p.manifest;
  outer["signature"] = p.signature;
  outer["keyId"] = p.key_id;
  EXPECT_EQ(write_package(p), outer.dump(2));
  const Package back = read_package(write_package(p));
  EXPECT_EQ(back.manifest, p.manifest);
  EXPECT_EQ(back.key_id, p.key_id);
}

TEST(PackageFormat, ReaderRules) {
  const std::string manifest = R"({"packageVersion":"1","channel":"stable","createdAt":"t","minAppVersion":"1",)"
                               R"("notes":"n","components":[]})";
  // Dumping the manifest text as a JSON string value quotes and escapes it, which is the form a
  // package carries. Keeping it a string preserves the exact bytes that were signed; the "manifest
  // as object" case below inserts the raw text and must be refused.
  const std::string m = Json(manifest).dump();
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Layout, member order and unknown members are free, but each of the four known members must be
  // present once and be a string. A repeated keyId is refused even though both values agree, and
  // only whitespace may follow the closing brace.
  const Case outer[] = {
      {"members reordered and re-indented", "{\"keyId\":\"k\",\n\n \"signature\":\"s\",\"manifest\":" + m +
                                                ",\"format\":\"bcq/1\"}  \n\t",
       true},
      {"extra member", "{\"format\":\"bcq/1\",\"manifest\":" + m + ",\"signature\":\"s\",\"keyId\":\"k\",\"x\":[1]}",
       true},
      {"no keyId", "{\"format\":\"bcq/1\",\"manifest\":" + m + ",\"signature\":\"s\"}", false},
      {"manifest as object", "{\"format\":\"bcq/1\",\"manifest\":" + manifest + ",\"signature\":\"s\",\"keyId\":\"k\"}",
       false},
      {"keyId twice", "{\"format\":\"bcq/1\",\"manifest\":" + m + ",\"signature\":\"s\",\"keyId\":\"k\",\"keyId\":\"k\"}",
       false},
      {"number format", "{\"format\":1,\"manifest\":" + m + ",\"signature\":\"s\",\"keyId\":\"k\"}", false},
      {"text after it", "{\"format\":\"bcq/1\",\"manifest\":" + m + ",\"signature\":\"s\",\"keyId\":\"k\"} x", false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : outer) {
    if (c.reads) {
      EXPECT_EQ(read_package(c.text).manifest, manifest) << c.name;
    } else {
      EXPECT_EQ(test::error_of([&] { read_package(c.text); }), kNotAPackage) << c.name;
    }
  }

  // Where the package reader gives one sentence for whatever is wrong, the manifest reader names
  // the field and the problem, so these sentences are compared in full.
  EXPECT_EQ(test::error_of([] {
              read_manifest(R"({"packageVersion":"1","channel":"s","createdAt":"t","minAppVersion":"1","components":[]})");
            }),
            "missing field `notes`");
  EXPECT_EQ(test::error_of([] {
              read_manifest(R"({"packageVersion":"1","packageVersion":"1","channel":"s","createdAt":"t",)"
                            R"("minAppVersion":"1","notes":"","components":[]})");
            }),
            "duplicate field `packageVersion`");
  EXPECT_EQ(test::error_of([] {
              read_manifest(R"({"packageVersion":1,"channel":"s","createdAt":"t","minAppVersion":"1","notes":"",)"
                            R"("components":[]})");
            }),
            "invalid type: integer `1`, expected a string for field `packageVersion`");
  // A component with an extra member reads normally.
  const Manifest extra = read_manifest(
      R"({"packageVersion":"1","channel":"s","createdAt":"t","minAppVersion":"1","notes":"","components":)"
      R"([{"kind":"rules","name":"owner-rules","version":"1","sha256":"x","payload":"W10=","extra":true}]})");
  // The checksum "x" cannot match the payload, yet the manifest reads: parsing alone does not
  // compare checksums. "W10=" is base64 for "[]" and stays encoded in the component.
  ASSERT_EQ(extra.components.size(), 1u);
  EXPECT_EQ(extra.components[0].payload, "W10=");
}

// Refusing a file that is no package costs about its bytes: with the address space only
// 256 MiB above what the process already has, 64 MB of zeros in an array (a tree of them
// takes gigabytes) are refused all the same, at the top level or as an unknown member.
TEST(PackageFormatDeathTest, RefusesWithoutBuildingWhatItRead) {
  // The death test runs its statement in a child process, so neither the memory limit nor the exit
  // reaches the test runner. In the threadsafe style the child starts the test binary afresh
  // instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto refuse_capped = [](bool as_member) {
    std::string zeros = "[";
    while (zeros.size() < 64'000'000) zeros += "0,";
    // The loop leaves a trailing comma, which becomes the closing bracket. That makes 32,000,000
    // zeros in 64,000,001 bytes of valid JSON, so the refusal cannot come from a syntax error.
    zeros.back() = ']';
    const std::string text = as_member ? R"({"format":"bcq/1","x":)" + zeros + "}" : zeros;
    // The first number in statm is the total program size in pages. It is read after the text has
    // been built, so the text is already counted and the 256 MiB on top is left for the reader.
    // Measuring earlier would make the input itself use up part of the allowance.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    std::string sentence = "<read>";
    try {
      read_package(text);
    } catch (const Error& e) {
      sentence = e.what();
    } catch (const std::bad_alloc&) {
      sentence = "<out of memory>";
    }
    // EXPECT_EXIT matches its pattern against the child's stderr, so the sentence has to be
    // printed there. The exit code does the stricter check, being 0 only when the whole sentence
    // is equal; 3 marks a limit that could not be set.
    std::fprintf(stderr, "%s\n", sentence.c_str());
    std::_Exit(sentence == kNotAPackage ? 0 : 1);
  };
  EXPECT_EXIT(refuse_capped(false), ::testing::ExitedWithCode(0), "Not a Brindlecot update package");
  EXPECT_EXIT(refuse_capped(true), ::testing::ExitedWithCode(0), "Not a Brindlecot update package");
}

// ---- building ----

TEST_F(UpdatePackage, ABuiltPackageChecksOutWithPythonsOwnLibraries) {
  UpdateTeam t;
  t.set_rules(t.owner, {test::owner_rule("r1", "style", "Two spaces."), test::owner_rule("r0", "old", "x", 1, false)});
  t.owner.with([](db::Connection& c) {
    router::save_profile(c, test::local_profile(router::ModelRole::Smart, "qwen2.5-coder:7b"), false);
    router::save_profile(c, test::local_profile(router::ModelRole::Fast, "qwen2.5-coder:1.5b"), false);
  });
  const auto bundle = t.owner.dir.write("builds/bundle.zip", std::string("PK\x03\x04\0\xff binary", 15));
  const std::string text = t.build("1.2.3", true, bundle, "Notes with \"quotes\" and é");
  const auto file = t.owner.dir.write("out.bcq", text);
  const auto pub = t.owner.dir.write("pub.b64", t.owner_public_key);

  // The pairs hook sees members in file order before they become a dict and prints the keys of
  // four-member objects, which the package itself is. The signature is checked over the UTF-8
  // bytes of the manifest string, and the key id must be the first 16 hex digits of the raw public
  // key's SHA-256. A failed verification raises, and its traceback then replaces the expected text
  // through the redirected stderr.
  const std::string check = test::output_of(
      "/usr/bin/python3 -c 'import base64,hashlib,json,sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "raw=open(sys.argv[1],\"rb\").read()\n"
      "p=json.loads(raw, object_pairs_hook=lambda kv: (print(\"keys\", [k for k,_ in kv]) if len(kv)==4 else None) or dict(kv))\n"
      "pk=base64.b64decode(open(sys.argv[2]).read())\n"
      "Ed25519PublicKey.from_public_bytes(pk).verify(base64.b64decode(p[\"signature\"]), p[\"manifest\"].encode())\n"
      "print(\"signature ok\", p[\"keyId\"]==hashlib.sha256(pk).hexdigest()[:16], raw.endswith(b\"}\"))\n"
      "m=json.loads(p[\"manifest\"])\n"
      "print(list(m), m[\"minAppVersion\"], m[\"channel\"])\n"
      "for c in m[\"components\"]:\n"
      "    data=base64.b64decode(c[\"payload\"], validate=True)\n"
      "    print(c[\"kind\"], c[\"name\"], c[\"version\"], hashlib.sha256(data).hexdigest()==c[\"sha256\"], len(data))\n"
      "' '" + file.string() + "' '" + pub.string() + "' 2>&1");
  // Payload sizes are worked out again from the same rule and the stored profiles, so a change in
  // their serialized form does not break this text. The inactive rule r0 is left out of the
  // expected size.
  EXPECT_EQ(check,
            "keys ['format', 'manifest', 'signature', 'keyId']\n"
            "signature ok True True\n"
            "['packageVersion', 'channel', 'createdAt', 'minAppVersion', 'notes', 'components'] " +
                std::string(bv::version()) +
                " stable\n"
                "rules owner-rules 1.2.3 True " +
                std::to_string(learning::write_rule_list({test::owner_rule("r1", "style", "Two spaces.")}).size()) +
                "\n"
                "model_profiles model-profiles 1.2.3 True " +
                std::to_string(dump_compact(router::profiles_to_json(t.owner.with(
                                                [](db::Connection& c) { return router::load_profiles(c); })))
                                   .size()) +
                "\n"
                "app bundle.zip 1.2.3 True 15\n");

  // The package is checked on the team's database, where the owner's key was trusted under the
  // enrollment label; that label comes back as the key's.
  const VerifiedPackage v = t.team.with([&](db::Connection& c) { return verify(c, t.team_settings, text); });
  EXPECT_EQ(v.key_label, kEnrollmentLabel);
  ASSERT_EQ(v.manifest.components.size(), 3u);
  // Only active rules travel.
  EXPECT_EQ(learning::read_rule_list(*hash::base64_decode(v.manifest.components[0].payload)).size(), 1u);
  // Over IPC the bundle's bytes are left out, its checksum kept.
  const Json sent = v.to_json();
  EXPECT_EQ(sent["manifest"]["components"][2]["payload"], "");
  EXPECT_EQ(sent["manifest"]["components"][2]["sha256"], v.manifest.components[2].sha256);
  EXPECT_EQ(sent["manifest"]["components"][0]["payload"], v.manifest.components[0].payload);
}

TEST_F(UpdatePackage, BuildChecksAndTheirSentences) {
  UpdateTeam t;
  // An empty key path stands for the owner's real key, so each call below changes only the input
  // it is about.
  auto build_error = [&](const settings::EngineSettings& s, const std::string& version,
                         std::optional<std::filesystem::path> bundle = std::nullopt,
                         std::filesystem::path key = {}) {
    return test::error_of([&] {
      build_package(*t.owner.db, s, key.empty() ? t.owner.key_path() : key, BuildRequest{version, "n", false, bundle});
    });
  };
  EXPECT_EQ(build_error(t.team_settings, "1.0.0"), kOwnerOnly);
  // Each of these has nothing but zero parts: "beta" and "v0" read as 0, "0-0" as 0 and 0. A
  // version needs at least one part above zero.
  for (const char* bad : {"", "0.0.0", "beta", "v0", "0-0"}) EXPECT_EQ(build_error(t.owner_settings, bad), kBadVersion) << bad;
  EXPECT_EQ(build_error(t.owner_settings, "1", std::nullopt, t.owner.dir / "nokey"),
            "Owner signing key not found; create it in Settings > Updates");
  EXPECT_EQ(build_error(t.owner_settings, "1", t.owner.dir / "missing.zip"),
            "Could not read app bundle: No such file or directory");
  EXPECT_EQ(build_error(t.owner_settings, "1", t.owner.dir.path()), "Could not read app bundle: Is a directory");

  // One byte over the limit, as a sparse file: refused before anything is read.
  const auto big = t.owner.dir / "big.zip";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxBundleBytes + 1)), 0);
  ::close(fd);
  EXPECT_EQ(build_error(t.owner_settings, "1", big), kBundleTooLarge);
}

TEST_F(UpdatePackage, VersionAndNotesAsTheyTravel) {
  UpdateTeam t;
  // 2,500 characters outside the Basic Multilingual Plane, each four bytes.
  std::string notes;
  for (int i = 0; i < 2500; ++i) notes += "\xF0\x9F\x9A\x80";
  updates::BuildRequest r{"1.2.3-beta", notes, false, std::nullopt};
  const std::string text = build_package(*t.owner.db, t.owner_settings, t.owner.key_path(), r);
  const Manifest m = read_manifest(read_package(text).manifest);
  EXPECT_EQ(m.package_version, "1.2.3-beta");
  // The limit counts characters, not bytes or UTF-16 units: 2,000 of the 2,500 are kept, which is
  // 8,000 of 10,000 bytes, and none is cut in half.
  EXPECT_EQ(m.notes, notes.substr(0, 2000 * 4));
  EXPECT_EQ(m.min_app_version, bv::version());
  // No rules, no profiles, no bundle: one rules component holding "[]".
  ASSERT_EQ(m.components.size(), 1u);
  EXPECT_EQ(m.components[0].kind, "rules");
  EXPECT_EQ(m.components[0].version, "1.2.3-beta");
  EXPECT_EQ(*hash::base64_decode(m.components[0].payload), "[]");
  // A newline at index 1 means the text opens with a brace and then breaks, so the outer object is
  // indented. The file ends at its closing brace without a final newline.
  EXPECT_EQ(text.find('\n'), 1u);
  EXPECT_EQ(text.back(), '}');

  // An empty bundle name becomes "app"; an owner-lab channel travels as it is.
  settings::EngineSettings lab = t.owner_settings;
  lab.update_channel = "owner-lab";
  const auto bundle = t.owner.dir.write("b/x..", "x");
  // This path leads back to the owner's folder, so it is refused as a directory. The same request
  // then gets a real file whose name ends in dots, which must travel unchanged.
  r = BuildRequest{"2", "", false, t.owner.dir / "b" / ".."};
  EXPECT_EQ(test::error_of([&] { build_package(*t.owner.db, lab, t.owner.key_path(), r); }),
            "Could not read app bundle: Is a directory");
  r.app_bundle = bundle;
  const Manifest lab_manifest = read_manifest(read_package(build_package(*t.owner.db, lab, t.owner.key_path(), r)).manifest);
  EXPECT_EQ(lab_manifest.channel, "owner-lab");
  EXPECT_EQ(lab_manifest.components.back().name, "x..");

  // Two builds of the same inputs differ in time and signature, not in key.
  const Package a = read_package(t.build("3"));
  const Package b = read_package(t.build("3"));
  EXPECT_EQ(a.key_id, b.key_id);
  EXPECT_EQ(a.key_id, t.key_id);
}

TEST(PackagePath, AbsoluteWithTheExactExtension) {
  struct Case {
    const char* path;
    bool ok;
  };
  // The name needs something before the extension: ".bcq" is a bare hidden name and fails, while
  // "..bcq" has "." as its stem and passes. Case counts, and a trailing slash leaves no file name.
  const Case cases[] = {
      {"/tmp/out.bcq", true},  {"/tmp/a.b.bcq", true},  {"out.bcq", false},     {"./out.bcq", false},
      {"/tmp/out.BCQ", false}, {"/tmp/out.json", false}, {"/tmp/.bcq", false},  {"/tmp/out", false},
      {"/tmp/out.bcq/", false}, {"/tmp/..bcq", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_package_path(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace bv::updates
