#include "core/shared_reading.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace {

// A reading the test holds until it lets it go, numbering each one that begins.
struct HeldReadings {
  std::atomic<int> begun{0};
  std::promise<void> first_begun;
  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();

  bv::Json read() {
    const int n = ++begun;
    if (n == 1) {
      first_begun.set_value();
      released.wait();
    }
    return bv::Json(n);
  }
};

// Calls arriving while a reading runs wait for one more reading, which they share: three
// calls, two readings, and every answer was read after its call arrived.
TEST(SharedReading, CallsDuringAReadingShareTheNextOne) {
  bv::SharedReading readings;
  HeldReadings held;
  auto reader = [&] { return readings.read("ws", [&] { return held.read(); }, "stopped"); };
  auto first = std::async(std::launch::async, reader);
  held.first_begun.get_future().wait();
  auto second = std::async(std::launch::async, reader);
  auto third = std::async(std::launch::async, reader);
  ASSERT_TRUE(bv::test::within(std::chrono::seconds(20), [&] { return readings.waiting("ws") == 2; }));
  EXPECT_EQ(held.begun.load(), 1);
  held.release_first.set_value();
  EXPECT_EQ(first.get(), bv::Json(1));
  EXPECT_EQ(second.get(), bv::Json(2));
  EXPECT_EQ(third.get(), bv::Json(2));
  EXPECT_EQ(held.begun.load(), 2);
  EXPECT_EQ(readings.waiting("ws"), 0u);

  // Another key reads on its own; a failed reading is that call's failure, and the next
  // call reads afresh.
  EXPECT_EQ(readings.read("other", [] { return bv::Json("other"); }, "stopped"), bv::Json("other"));
  EXPECT_EQ(bv::test::error_of([&] { readings.read("ws", []() -> bv::Json { throw bv::Error("No repository"); }, "stopped"); }),
            "No repository");
  EXPECT_EQ(readings.read("ws", [] { return bv::Json(3); }, "stopped"), bv::Json(3));
}

// A call waiting behind a reading ends with its sentence when its token is raised.
TEST(SharedReading, AWaitingCallEndsOnItsCancel) {
  bv::SharedReading readings;
  HeldReadings held;
  auto first = std::async(std::launch::async,
                          [&] { return readings.read("ws", [&] { return held.read(); }, "stopped"); });
  held.first_begun.get_future().wait();
  bv::CancelToken token;
  token.cancel();
  EXPECT_EQ(bv::test::error_of([&] { readings.read("ws", [&] { return held.read(); }, "stopped", &token); }), "stopped");
  held.release_first.set_value();
  EXPECT_EQ(first.get(), bv::Json(1));
  EXPECT_EQ(held.begun.load(), 1);
}

}  // namespace
