/*
 * Checks that ULID text packs a 48-bit millisecond time in front of 80 random bits, that the time
 * reads back, and that fresh ids take their time from the clock passed in. Encoding and decoding
 * are tested against the same fixed vector, so a mistake made alike in both directions still
 * shows. The last test swaps the system clock for a fake one to get exact times.
 */
#include "zav_core/ulid.hpp"

#include "support/fake_clock.hpp"
#include "zav_core/clock.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zav_core {
namespace {

class UlidTest : public ::testing::Test {};

TEST_F(UlidTest, UlidAtEncodesTimeAndRandomPartBigEndian) {
  struct Case {
    std::int64_t ms;
    std::string random;
    std::string expected;
  };
  // The time takes ten symbols, 50 bits for 48, so the largest first symbol is 7; the ten random
  // bytes fill the other sixteen symbols exactly (80 / 5).
  const Case cases[] = {
      {0, std::string(10, '\0'), "00000000000000000000000000"},
      // Worked out five bits at a time: 0x0123456789abcdef0123 is
      // 00000 00100 10001 10100 01010 11001 11100 01001 10101 01111 00110 11110 11110 00000 01001
      // 00011.
      {1469918176385, "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23", "01ARYZ6S4104HMASW9NF6YY093"},
      {(std::int64_t{1} << 48) - 1, std::string(10, '\xff'), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // Out-of-range times are clamped rather than wrapped.
      {-5, std::string(10, '\0'), "00000000000000000000000000"},
      {std::int64_t{1} << 50, std::string(10, '\0'), "7ZZZZZZZZZ0000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ulid_at(c.ms, c.random), c.expected) << c.ms;
  }
}

TEST_F(UlidTest, TimeDecodesBackAndRejectsMalformedIds) {
  EXPECT_EQ(ulid_time_ms("01ARYZ6S4104HMASW9NF6YY093"), 1469918176385);
  EXPECT_EQ(ulid_time_ms("01aryz6s4104hmasw9nf6yy093"), 1469918176385);
  EXPECT_EQ(ulid_time_ms("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"), (std::int64_t{1} << 48) - 1);
  EXPECT_EQ(ulid_time_ms("80000000000000000000000000"), std::nullopt);  // beyond 48 bits
  EXPECT_EQ(ulid_time_ms("01ARYZ6S4104HMASW9NF6YY09"), std::nullopt);
  EXPECT_EQ(ulid_time_ms("01ARYZ6S4104HMASW9NF6YY0933"), std::nullopt);
  EXPECT_EQ(ulid_time_ms("01ARYZ6S4104HMASW9NF6YY09U"), std::nullopt);  // U is not a symbol
  EXPECT_EQ(ulid_time_ms(""), std::nullopt);
}

TEST_F(UlidTest, NewUlidsCarryTheCurrentTimeAndAreDistinct) {
  const std::int64_t before = now_ms();
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_ulid(SystemClock());
    ASSERT_EQ(id.size(), 26U) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    seen.insert(id);
  }
  const std::int64_t after = now_ms();
  // Most of these share a millisecond, so distinctness comes from the random part.
  EXPECT_EQ(seen.size(), 1000U);
  // The set sorts as text, and the symbols ascend in ASCII with the time in front, so the first
  // and last ids carry the earliest and latest times and two checks bound the whole batch.
  const auto first = ulid_time_ms(*seen.begin());
  const auto last = ulid_time_ms(*seen.rbegin());
  ASSERT_TRUE(first && last);
  EXPECT_GE(*first, before);
  EXPECT_LE(*last, after);
  EXPECT_EQ(seen.begin()->substr(0, 10), ulid_at(*first, std::string(10, '\0')).substr(0, 10));
}

TEST_F(UlidTest, ANewUlidTakesItsTimeFromTheClockItIsGiven) {
  zav_test::FakeClock clock(1'234'567);
  EXPECT_EQ(ulid_time_ms(new_ulid(clock)), 1'234'567);
  // A time before 1970 is clamped to 0 here too, as in ulid_at.
  clock.set_wall_ms(-5);
  EXPECT_EQ(ulid_time_ms(new_ulid(clock)), 0);
}

}  // namespace
}  // namespace zav_core
