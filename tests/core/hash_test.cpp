/*
 * Checks SHA-256 and base64 against fixed values, and the shape of new UUIDs.
 */
#include "core/hash.hpp"
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Hash, Sha256HexMatchesKnownDigests) {
  EXPECT_EQ(bv::hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(bv::hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded NUL bytes are hashed, not treated as the end.
  EXPECT_NE(bv::hash::sha256_hex("a\0b"s), bv::hash::sha256_hex("a"));
}

TEST(Hash, Base64RoundTripsAndRejectsBadInput) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& [raw, enc] : good) {
    EXPECT_EQ(bv::hash::base64_encode(raw), enc);
    EXPECT_EQ(bv::hash::base64_decode(enc), raw) << enc;
  }
  // Refused are missing or surplus padding, foreign characters and spare bits that are not zero:
  // in "Zh==" the h is 33 (100001), whose low four bits belong to no byte.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Zm9v\n", "Zm 9", "Zg==Zg==", "====", "Zm8*",
                          "-_8A", "A==="}) {
    EXPECT_FALSE(bv::hash::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Ids, NewUuidIsLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string id = bv::ids::new_uuid();
    // The 4 marks the version and [89ab] the variant bits.
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
