/*
 * Checks Ed25519 signing and key validation, the error sentences of the base64 decoder, and local
 * time formatting. The signature code is compared with fixed RFC 8032 vectors and with two outside
 * programs, openssl and a Python script, which are started as child processes and must therefore
 * be available where the tests run. Keys and signatures travel as raw bytes in std::string, and
 * the hex helpers convert them for tables, arguments and messages. The time tests change the TZ
 * variable of the whole process and put it back after each row.
 */
#include "core/ed25519.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>

#include "core/hash.hpp"
#include "core/local_time.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

namespace bv::ed25519 {
namespace {

// Reads two digits per byte, so "af82" becomes 2 bytes and an empty text stays empty. A single
// digit left over at the end is dropped, and std::stoi throws when a pair does not start with a
// number.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 positive; with a signed char the shift could
  // give a negative index. The byte 0xaf gives index 10 and then 15, hence "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// The first element is the program and the rest are its arguments, so args must not be empty. A
// child that hangs is limited to 30 seconds.
process::Result run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  process::Command c;
  c.program = args.front();
  c.args.assign(args.begin() + 1, args.end());
  c.input = std::move(input);
  c.timeout = std::chrono::seconds(30);
  return process::run(std::move(c));
}

// Ed25519 signatures are deterministic: the same seed and message always give the same 64 bytes.
// That is why the signature can be compared with a fixed text and not only verified. The first
// vector signs an empty message.
TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const std::vector<Vector> vectors = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
       "d28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SigningKey key = SigningKey::from_seed(from_hex(v.seed));
    EXPECT_EQ(to_hex(key.public_key()), v.public_key) << v.name;
    const std::string message = from_hex(v.message);
    const std::string signature = key.sign(message);
    EXPECT_EQ(to_hex(signature), v.signature) << v.name;
    EXPECT_TRUE(verify(key.public_key(), message, signature)) << v.name;

    std::string flipped = signature;
    // Changes a single bit in the first half of the signature, the 32 bytes that encode the point
    // R.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(verify(key.public_key(), message, flipped)) << v.name;
    EXPECT_FALSE(verify(key.public_key(), message + "x", signature)) << v.name;
    // One byte short of the 64 a signature has; verify must answer false and not read beyond the
    // end.
    EXPECT_FALSE(verify(key.public_key(), message, signature.substr(0, 63))) << v.name;
  }
}

// A seed is exactly 32 bytes, and the lengths on both sides of that are tried.
TEST(Ed25519, SeedsOfAnotherLengthAreRefused) {
  EXPECT_EQ(test::error_of([] { SigningKey::from_seed(std::string(31, 'a')); }), "Invalid signing key");
  EXPECT_EQ(test::error_of([] { SigningKey::from_seed(std::string(33, 'a')); }), "Invalid signing key");
}

TEST(Ed25519, GeneratedKeysDifferAndRoundTripThroughTheirSeed) {
  SigningKey a = SigningKey::generate();
  SigningKey b = SigningKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  auto seed = hash::base64_decode(std::string(a.seed_base64().view()));
  ASSERT_TRUE(seed);
  // The public key follows from the seed alone, so restoring the seed must restore the same key.
  EXPECT_EQ(SigningKey::from_seed(*seed).public_key(), a.public_key());
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
  // 44 characters with padding.
  EXPECT_EQ(a.seed_base64().view().size(), 44u);
}

// Our signatures are what OpenSSL's own tool accepts over the raw message.
TEST(Ed25519, OpensslVerifiesOurSignatures) {
  SigningKey key = SigningKey::generate();
  const std::string message = "bcq-role/1|team|*|0123456789abcdef|2026-01-02T03:04:05+00:00";
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the 32 bytes.
  const std::string der = from_hex("302a300506032b6570032100") + key.public_key();
  test::TempDir files;
  files.write("pub.der", der);
  files.write("msg", message);
  files.write("sig", key.sign(message));
  // This is a well-formed signature by the same key, but over a different message. Its rejection
  // shows that the tool compares the message and does not merely accept the format.
  files.write("bad", key.sign(message + "!"));
  // The option -rawin hands over the message itself instead of a digest, which Ed25519 needs
  // because it does its own hashing.
  auto verify_with_openssl = [&](const char* sig) {
    return run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", (files / "pub.der").string(),
                "-rawin", "-in", (files / "msg").string(), "-sigfile", (files / sig).string()});
  };
  auto good = verify_with_openssl("sig");
  EXPECT_TRUE(good.success()) << good.out << good.err;
  EXPECT_FALSE(verify_with_openssl("bad").success());
}

// Our point check against a plain transcription of the RFC's decoding, on chosen edge
// cases and on random bytes (about half of all 32-byte strings are no point).
TEST(Ed25519, PublicKeyCheckAgreesWithTheReferenceDecoder) {
  // The first row is used by index further down, where it must be invalid and must fail
  // verification, so new rows belong after it.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"02 00..00, which OpenSSL imports", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"x = 0 with the sign bit (y = 1)", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"x = 0 with the sign bit (y = p - 1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"the neutral point", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"y = p - 1 without the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
  };
  // The fixed seed makes the engine produce the same 300 strings on every run, so a disagreement
  // can be reproduced.
  std::mt19937_64 rng(20260101);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(32, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    cases.emplace_back("random " + std::to_string(i), to_hex(bytes));
  }
  // The script is found in the tools folder next to the test data folder. It receives all keys in
  // one call and prints one answer per line, in the order of the arguments.
  std::vector<std::string> args = {"python3", (std::filesystem::path(BV_TEST_DATA_DIR).parent_path() / "tools" / "ed25519_point.py").string()};
  for (const auto& c : cases) args.push_back(c.second);
  auto reference = run(args);
  ASSERT_TRUE(reference.success()) << reference.err;
  std::vector<std::string> answers;
  std::size_t start = 0;
  // Takes the text up to each line feed. An unfinished last line is not collected, so output that
  // was cut off shows up as a wrong count below.
  for (std::size_t nl; (nl = reference.out.find('\n', start)) != std::string::npos; start = nl + 1)
    answers.push_back(reference.out.substr(start, nl - start));
  // Has to be fatal, because the loop reads answers with the index of cases.
  ASSERT_EQ(answers.size(), cases.size());

  int invalid = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool ours = is_valid_public_key(from_hex(cases[i].second));
    EXPECT_EQ(ours ? "valid" : "invalid", answers[i]) << cases[i].first << " " << cases[i].second;
    if (answers[i] == "invalid") ++invalid;
  }
  EXPECT_EQ(answers[0], "invalid");
  // About 150 of the 300 random strings should be invalid, so 100 leaves a wide margin while still
  // catching a reference that calls nearly everything valid.
  EXPECT_GT(invalid, 100);  // the random half is exercised both ways

  // A key that is no point never verifies, whatever the signature.
  EXPECT_FALSE(verify(from_hex(cases[0].second), "", std::string(64, '\0')));
  EXPECT_FALSE(is_valid_public_key(std::string(31, '\0')));
}

// The eight points of small order in every encoding that decodes: with any of them as
// the key, R = the neutral point and S = 0 is the signature of every message for
// OpenSSL's own check (shown with the neutral point), so each must be refused as a key.
TEST(Ed25519, KeysOfSmallOrderAreRefused) {
  const std::string neutral = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"neutral point", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 4, x even", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"order 8, y8, x even", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"order 8, y8, x odd", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
      {"order 8, -y8, x even", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, -y8, x odd", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      // Encodings that do not decode at all: y + p for the y of 0 and 1, x = 0 with its sign.
      {"y = p (order 4)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1 (neutral)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"neutral with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"order 2 with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  std::vector<std::string> args = {
      "python3", (std::filesystem::path(BV_TEST_DATA_DIR).parent_path() / "tools" / "ed25519_point.py").string()};
  // Only the hex text is passed on; the names serve the failure messages.
  for (const auto& [name, hex] : keys) args.push_back(hex);
  auto reference = run(args);
  ASSERT_TRUE(reference.success()) << reference.err;
  // The reference has to refuse each row, including those that decode to a proper point, so its
  // answer covers small order as well as decoding. The lambda builds one expected line per key,
  // which keeps the text in step with the table.
  EXPECT_EQ(reference.out, [&] {
    std::string all;
    for (std::size_t i = 0; i < keys.size(); ++i) all += "invalid\n";
    return all;
  }());

  // The signature is R followed by S, 32 bytes each. Verification compares S times the base point
  // with R plus a multiple of the key. With S = 0 and both R and the key neutral, both sides are
  // neutral whatever the message is.
  const std::string forged = neutral + std::string(32, '\0');
  for (const auto& [name, hex] : keys) {
    const std::string key = from_hex(hex);
    EXPECT_FALSE(is_valid_public_key(key)) << name;
    EXPECT_FALSE(verify(key, "any text at all", forged)) << name;
  }

  // OpenSSL alone takes the forgery, so the refusal above is what stops it.
  test::TempDir files;
  files.write("pub.der", from_hex("302a300506032b6570032100") + neutral);
  files.write("msg", "any text at all");
  files.write("sig", forged);
  auto openssl = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                      (files / "pub.der").string(), "-rawin", "-in", (files / "msg").string(), "-sigfile",
                      (files / "sig").string()});
  EXPECT_TRUE(openssl.success()) << openssl.out << openssl.err;

  // A genuine key still signs and verifies, also right after a refused one.
  SigningKey genuine = SigningKey::generate();
  EXPECT_TRUE(is_valid_public_key(genuine.public_key()));
  EXPECT_TRUE(verify(genuine.public_key(), "any text at all", genuine.sign("any text at all")));
}

TEST(Base64Sentences, EachFaultHasItsSentence) {
  struct Case {
    const char* text;
    // The equals sign in front keeps success apart from failure: an empty input decodes to nothing
    // and is expected as "=", which no error sentence can be mistaken for.
    const char* expected;  // decoded bytes after "=" or the sentence
  };
  // Symbols are reported by byte value, so 10 is a line feed and 104 is h. In "Zh==" the h stands
  // for 33, binary 100001, but a single decoded byte uses only its top two bits; the rest must be
  // zero, as in g, which is 32. A foreign character is reported ahead of a wrong length: "Zm9v-"
  // names the symbol, while "Zm9vY" names the length.
  const std::vector<Case> cases = {
      {"", "="},
      {"Zg==", "=f"},
      {"Zm8=", "=fo"},
      {"Zm9v", "=foo"},
      {"Zm9vYmFy", "=foobar"},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9v-", "Invalid symbol 45, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = "=" + hash::base64_decode_or_throw(c.text);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.text;
    // The quiet decoder keeps agreeing on what is base64.
    EXPECT_EQ(hash::base64_decode(c.text).has_value(), c.expected[0] == '=') << c.text;
  }
}

// Switches the time zone of the process for one scope. The variable is set before tzset is called,
// because tzset reads TZ at that moment. The setting is global, so threads that format local time
// meanwhile would see it too.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* zone) : env_(std::in_place, "TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() {
    env_.reset();  // the old zone must be back before the C library rereads it
    ::tzset();
  }

private:
  // Members are destroyed only after the destructor body has run, which would be too late for the
  // tzset call there. The optional allows the variable to be restored earlier, by reset.
  std::optional<test::ScopedEnv> env_;
};

TEST(LocalTime, Rfc3339WithOffsetAndShortestFraction) {
  using namespace std::chrono;
  // The number counts seconds since the Unix epoch, which system_clock uses, so the instant does
  // not depend on the zone of the machine.
  const system_clock::time_point base{seconds(1767225600)};  // 2026-01-01T00:00:00Z
  struct Case {
    const char* zone;
    system_clock::time_point when;
    const char* expected;
  };
  // The fraction is left out when it is zero and otherwise takes 3, 6 or 9 digits, the fewest that
  // lose nothing: 120000 microseconds are 120 milliseconds and print as .120, not .12. The zones
  // include an offset with half an hour and one that moves the date back into the old year. The
  // nanosecond rows compile only where system_clock counts in nanoseconds.
  const std::vector<Case> cases = {
      {"UTC", base, "2026-01-01T00:00:00+00:00"},
      {"Asia/Kolkata", base, "2026-01-01T05:30:00+05:30"},
      {"America/New_York", base, "2025-12-31T19:00:00-05:00"},
      {"UTC", base + milliseconds(5), "2026-01-01T00:00:00.005+00:00"},
      {"UTC", base + microseconds(5), "2026-01-01T00:00:00.000005+00:00"},
      {"UTC", base + nanoseconds(5), "2026-01-01T00:00:00.000000005+00:00"},
      {"UTC", base + microseconds(120000), "2026-01-01T00:00:00.120+00:00"},
      {"UTC", base - nanoseconds(1), "2025-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the previous zone is back before the next row sets its
    // own.
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(local_time::rfc3339(c.when), c.expected) << c.zone;
  }
}

}  // namespace
}  // namespace bv::ed25519
