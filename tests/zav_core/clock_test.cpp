/*
 * Checks that wall time comes out as whole milliseconds since 1970, with earlier times held at 0,
 * and that the monotonic reading runs independently of it, first on the real clocks and then on a
 * fake moved by hand.
 */
#include "zav_core/clock.hpp"

#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zav_core {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, MillisecondsSinceTheEpochAndZeroBeforeIt) {
  using namespace std::chrono;
  // The sum is 1999.999 ms, so the expected 1999 shows that the fraction is cut off; rounding
  // would give 2000.
  EXPECT_EQ(unix_ms(system_clock::time_point(seconds(1) + milliseconds(999) + microseconds(999))),
            1999);
  EXPECT_EQ(unix_ms(system_clock::time_point(-seconds(3600))), 0);
  EXPECT_EQ(unix_ms(system_clock::time_point(-microseconds(1))), 0);
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(ClockTest, TheSystemClockReadsTheRealClocks) {
  const auto clock = system_clock();
  const int64_t before = now_ms();
  // Placing the reading between two now_ms() calls spares the test any guess at how long the calls
  // take.
  const int64_t read = clock->wall_ms();
  EXPECT_GE(read, before);
  EXPECT_LE(read, now_ms());
  const auto first = clock->monotonic();
  EXPECT_LE(first, clock->monotonic());
}

TEST(ClockTest, AFakeClockMovesOnlyWhenAdvanced) {
  zav_test::FakeClock clock(5'000);
  const auto start = clock.monotonic();
  EXPECT_EQ(clock.wall_ms(), 5'000);
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_ms(), 6'500);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);
  // Turning the wall clock back leaves the monotonic one alone; before 1970 reads 0.
  clock.set_wall_ms(-1);
  EXPECT_EQ(clock.wall_ms(), 0);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);
}

}  // namespace
}  // namespace zav_core
