#include "core/json.hpp"

#include <gtest/gtest.h>

namespace bv {
namespace {

// Appended text is the compact text, whatever the estimate of its size: escapes, invalid
// UTF-8, numbers and nesting, after what the buffer already held.
TEST(JsonAppendCompact, AppendsWhatDumpCompactGives) {
  std::string code;
  for (int i = 0; i < 2000; ++i) code += "\tif (a == \"x\") { return '\\'; }\n";
  const Json cases[] = {
      Json(nullptr),
      Json(-1.5e300),
      Json("bad \xff\xfe utf-8 \x01 and \xc3\xa9"),
      Json::array({1, "two", Json::object({{"k", code}}), Json::array()}),
      Json::object({{"ok", true}, {"value", Json::array({code, code, std::string(300, '"')})}}),
  };
  for (const auto& j : cases) {
    std::string out = "mark:";
    append_compact(j, out);
    EXPECT_EQ(out, "mark:" + dump_compact(j));
  }
}

TEST(JsonMemberReplace, ChangesOnlyTheNamedMember) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: not an object
  };
  const Case cases[] = {
      {R"({"a":1,"n":7,"z":"x"})", R"({"a":1,"n":3,"z":"x"})"},
      // spacing, escapes, nesting and non-ASCII text around the member stay as written
      {"{ \"s\" : \"\\u00e9 \\\"n\\\":9 }\" ,\n \"n\" :\t[1, {\"n\": 2}] , \"\xc3\xa9\":\"\\/\" }",
       "{ \"s\" : \"\\u00e9 \\\"n\\\":9 }\" ,\n \"n\" :\t3 , \"\xc3\xa9\":\"\\/\" }"},
      {R"({"n":{"n":1}})", R"({"n":3})"},
      {R"({"n":1,"n":2})", R"({"n":3,"n":3})"},  // a duplicate must not keep the old value
      {R"({"\u006e":true})", R"({"\u006e":3})"},
      {R"({"a":null} )", R"({"a":null,"n":3} )"},  // absent: appended
      {R"({ })", R"({ "n":3})"},
      {"\xEF\xBB\xBF{\"n\":1}", "\xEF\xBB\xBF{\"n\":3}"},
      {R"([1])", nullptr},
      {R"("n")", nullptr},
      {R"({"n":1)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto out = with_member_replaced(c.text, "n", Json(3));
    if (!c.expected) {
      EXPECT_FALSE(out) << c.text;
      continue;
    }
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(*out, c.expected) << c.text;
    EXPECT_EQ(Json::parse(*out)["n"], 3) << c.text;
  }
}

}  // namespace
}  // namespace bv
