#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include "core/http.hpp"

namespace bv {
namespace {

// An object of `members` keys k0, k1, ... as a reply might carry it.
std::string many_keys(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

bool ends_as_stopped(const std::function<void()>& work) {
  try {
    work();
  } catch (const http::TransportError& e) {
    return e.is_cancelled();
  }
  return false;
}

TEST(JsonReaderOrdered, ReadsAsTheRecordParserDoes) {
  // Member order as written, a repeated key in its first place with its last value.
  for (const char* text : {R"({"z":1,"a":{"y":[1,2,{"b":null}],"c":"\u00e9"},"m":true})",
                           R"({"k":1,"j":2,"k":3})", R"( [1, "two", {"b":1,"a":2}, -1.5e3] )", R"("just text")",
                           "{}", "[]"}) {
    SCOPED_TRACE(text);
    const Json read = json_reader::read_ordered(text);
    EXPECT_EQ(read, Json::parse(text));
    EXPECT_EQ(read.dump(), Json::parse(text).dump());
  }
  const Json big = json_reader::read_ordered(many_keys(50'000));
  ASSERT_EQ(big.size(), 50'000u);
  EXPECT_EQ(big.begin().key(), "k0");
  EXPECT_EQ(big.at("k49999"), 49'999);
  EXPECT_EQ(json_reader::read_ordered(R"({"a":1,"a":2})", {128, false}).dump(), R"({"a":2})");

  // What is not one JSON value, what nests too deep and a repeated key where refused.
  EXPECT_THROW(json_reader::read_ordered(R"({"a":1} x)"), json_reader::ReadError);
  EXPECT_THROW(json_reader::read_ordered(std::string(200, '[') + std::string(200, ']')), json_reader::ReadError);
  EXPECT_THROW(json_reader::read_ordered(R"({"a":1,"a":2})", {128, true}), json_reader::ReadError);
  EXPECT_FALSE(json_reader::try_read_ordered("{\"a\":").has_value());
  EXPECT_EQ(json_reader::try_read_ordered("[1]"), Json::array({1}));
}

TEST(JsonReaderOrdered, AStopEndsALongRead) {
  const std::string text = many_keys(100'000);
  CancelToken stop;
  stop.cancel();
  EXPECT_TRUE(ends_as_stopped([&] { json_reader::read_ordered(text, {}, &stop); }));
  EXPECT_TRUE(ends_as_stopped([&] { json_reader::try_read_ordered(text, &stop); }));
  // The stop of the call running on this thread counts as well.
  cancel::Scope scope(&stop);
  EXPECT_TRUE(ends_as_stopped([&] { json_reader::read_ordered(text); }));
  // A short reply is read whole before the stop is looked at.
  EXPECT_EQ(json_reader::read_ordered(R"({"a":1})"), Json({{"a", 1}}));
}

}  // namespace
}  // namespace bv
