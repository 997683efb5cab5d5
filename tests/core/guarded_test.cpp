/*
 * Checks which exceptions thrown inside with() poison a Guarded value: an Error passes through and
 * leaves it usable, while a std::runtime_error makes the next use fail with the sentence given at
 * construction.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace bv {
namespace {

TEST(Guarded, UserErrorDoesNotPoison) {
  Guarded<int> g("Engine database unavailable", 1);
  EXPECT_THROW(g.with([](int&) -> int { throw Error("nope"); }), Error);
  EXPECT_EQ(g.with([](int& v) { return v + 1; }), 2);
  EXPECT_FALSE(g.poisoned());
}

TEST(Guarded, UnexpectedExceptionPoisonsAndLaterUsesFailWithoutRunning) {
  Guarded<int> g("Engine database unavailable", 1);
  EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  bool ran = false;
  try {
    // Throws before the function is called, so ran stays false.
    g.with([&](int&) { ran = true; });
    FAIL() << "expected the poisoned sentence";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Engine database unavailable");
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace bv
