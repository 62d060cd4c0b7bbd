/*
 * Checks cron expressions from text to run times: parse turns an expression into a CronSpec,
 * describe words it for people, and next_after searches it for the first run after a local
 * date-time. The conversions beneath that search, resolve, local_date_time and unix_ms, are tested
 * as well. Most tests walk a table of cases, with must_parse and at building the values and runs
 * chaining next_after calls. Tests that need a time zone use CronZoneTest and must choose their
 * zone before any conversion, since TZ belongs to the whole process.
 */
#include "zavd/cron/cron.hpp"

#include "zav_core/clock.hpp"
#include "zavd/cron/local_time.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zavd::cron {

// Readable failures; gtest finds these beside the types.
void PrintTo(const NaiveDateTime& t, std::ostream* out) {
  *out << fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.nanosecond);
}

void PrintTo(const LocalDateTime& t, std::ostream* out) {
  // The cast picks the overload for the base type. Without it this call would choose the
  // LocalDateTime overload again and never end.
  PrintTo(static_cast<const NaiveDateTime&>(t), out);
  *out << fmt::format(" {:+}s", t.utc_offset);
}

void PrintTo(const CronSpec& s, std::ostream* out) {
  *out << fmt::format("minutes {} hours {} days {} months {} weekdays {} day_any {} weekday_any {}",
                      fmt::join(s.minutes, ","), fmt::join(s.hours, ","), fmt::join(s.days, ","),
                      fmt::join(s.months, ","), fmt::join(s.weekdays, ","), s.day_any,
                      s.weekday_any);
}

namespace {

using List = std::vector<uint32_t>;

// Both ends are included: range(9, 17) gives nine values. A lo above hi gives an empty list. Keep
// hi below the largest uint32_t, or v wraps to 0 and the loop never ends.
List range(uint32_t lo, uint32_t hi) {
  List out;
  for (uint32_t v = lo; v <= hi; ++v) {
    out.push_back(v);
  }
  return out;
}

CronSpec must_parse(std::string_view text) {
  auto parsed = parse(text);
  // The streamed message is evaluated only when the check fails, so error() isn't read from a
  // successful parse.
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
  // After a failed parse the test goes on with an empty CronSpec. Its lists select nothing, so
  // next_after finds no run for it and the loop in runs still ends.
  return parsed.ok() ? *parsed : CronSpec{};
}

class CronTest : public ::testing::Test {};

// The expected members are minutes, hours, days, months, weekdays, day_any and weekday_any. Lists
// come out sorted and without duplicates: 1-10/4,30,2 gives 1, 5, 9, then 30 and 2, stored as 1,
// 2, 5, 9, 30. A single base with a step runs to the top of its field, so 5/20 gives 5, 25, 45.
// Weekdays run up to 7, which then folds to 0: 1/2 gives 1, 3, 5, 7 and is stored as 0, 1, 3, 5.
TEST_F(CronTest, ParsesFieldsNamesStepsAndMacros) {
  struct Case {
    const char* text;
    CronSpec expected;
  };
  const List all_minutes = range(0, 59);
  const List all_hours = range(0, 23);
  const List all_days = range(1, 31);
  const List all_months = range(1, 12);
  const List all_weekdays = range(0, 6);
  const Case cases[] = {
      {"0 0 * * *", {{0}, {0}, all_days, all_months, all_weekdays, true, true}},
      {"*/15 9-17 * * mon-fri",
       {{0, 15, 30, 45}, range(9, 17), all_days, all_months, {1, 2, 3, 4, 5}, true, false}},
      {"+5 * * * *", {{5}, all_hours, all_days, all_months, all_weekdays, true, true}},
      {"5/1 * * * *", {{5}, all_hours, all_days, all_months, all_weekdays, true, true}},
      {"5/20 * * * *", {{5, 25, 45}, all_hours, all_days, all_months, all_weekdays, true, true}},
      {"1-10/4,30,2 * * * *",
       {{1, 2, 5, 9, 30}, all_hours, all_days, all_months, all_weekdays, true, true}},
      {"*/4294967295 * * * *", {{0}, all_hours, all_days, all_months, all_weekdays, true, true}},
      {"0 9 * * 7", {{0}, {9}, all_days, all_months, {0}, true, false}},
      {"0 9 * * 5-7", {{0}, {9}, all_days, all_months, {0, 5, 6}, true, false}},
      {"0 9 * * 1/2", {{0}, {9}, all_days, all_months, {0, 1, 3, 5}, true, false}},
      {"0 9 * * 0,7", {{0}, {9}, all_days, all_months, {0}, true, false}},
      {"0 0 1 jan-mar,dec *", {{0}, {0}, {1}, {1, 2, 3, 12}, all_weekdays, false, true}},
      // Full lists written as ranges still restrict; "?" is a wildcard.
      {"0 0 1-31 * 0-6", {{0}, {0}, all_days, all_months, all_weekdays, false, false}},
      {"? ? ? ? ?", {all_minutes, all_hours, all_days, all_months, all_weekdays, true, true}},
      {"0 0 13 * 5", {{0}, {0}, {13}, all_months, {5}, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must_parse(c.text), c.expected) << c.text;
  }
}

// Compares parsed specs, not text. Macros and names ignore case, and tabs, newlines and the
// no-break space separate fields just as blanks do.
TEST_F(CronTest, ReadsMacrosCaseAndWhiteSpaceAlike) {
  const std::pair<const char*, const char*> same[] = {
      {"@hourly", "0 * * * *"},
      {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@weekly", "0 0 * * 0"},
      {"@monthly", "0 0 1 * *"},
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@DAILY", "0 0 * * *"},
      {" 0 0 * * * ", "0 0 * * *"},
      {"\t0\n0  *\u00a0* *", "0 0 * * *"},
      {"0 9 * * MON-FRI", "0 9 * * mon-fri"},
      {"0 0 1 DeC sUn", "0 0 1 dec sun"},
  };
  for (const auto& [text, plain] : same) {
    EXPECT_EQ(must_parse(text), must_parse(plain)) << text;
  }
}

// The table also fixes which error wins when there are several. The field count comes first, then
// the weekday, then the other fields from left to right: "60 * * * 9" complains about weekday 9,
// but "60 24 * * *" about minute 60. 4294967295 still fits in 32 bits and is out of range, while
// 4294967296 doesn't fit and isn't a valid number at all.
TEST_F(CronTest, RefusesWithExactTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"@every 5m",
       "a cron expression has 5 fields (minute hour day month weekday); \"@every 5m\" has 2"},
      {"", "a cron expression has 5 fields (minute hour day month weekday); \"\" has 0"},
      // The caller's own case and inner spacing, trimmed at the ends.
      {"  @Every  5M ",
       "a cron expression has 5 fields (minute hour day month weekday); \"@Every  5M\" has 2"},
      {"0 0 * * * *",
       "a cron expression has 5 fields (minute hour day month weekday); \"0 0 * * * *\" has 6"},
      {"0 9 * * sat-sun", "weekday range sat-sun runs backwards"},
      {"0 5-3 * * *", "hour range 5-3 runs backwards"},
      {"60 * * * *", "minute 60 is out of range (0\u201359)"},
      {"0 24 * * *", "hour 24 is out of range (0\u201323)"},
      {"0 0 0 * *", "day 0 is out of range (1\u201331)"},
      {"0 0 * 13 *", "month 13 is out of range (1\u201312)"},
      {"4294967295 * * * *", "minute 4294967295 is out of range (0\u201359)"},
      {"4294967296 * * * *", "\"4294967296\" isn't a valid minute"},
      {"1,,2 * * * *", "\"\" isn't a valid minute"},
      {"5- * * * *", "\"\" isn't a valid minute"},
      {"++5 * * * *", "\"++5\" isn't a valid minute"},
      {"+ * * * *", "\"+\" isn't a valid minute"},
      {"-5 * * * *", "\"\" isn't a valid minute"},
      {"jan * * * *", "\"jan\" isn't a valid minute"},
      {"JAN * * * *", "\"jan\" isn't a valid minute"},  // fields are read lower-cased
      {"0 0 * * monday", "\"monday\" isn't a valid weekday"},
      {"*/x * * * *", "\"x\" isn't a valid step"},
      {"*/ * * * *", "\"\" isn't a valid step"},
      {"*/1/2 * * * *", "\"1/2\" isn't a valid step"},
      {"*/-1 * * * *", "\"-1\" isn't a valid step"},
      {"*/0 * * * *", "a step of 0 never runs"},
      {"x/0 * * * *", "a step of 0 never runs"},  // the step is read before the base
      {"60 * * * 9", "weekday 9 is out of range (0\u20137)"},
      {"60 24 * * *", "minute 60 is out of range (0\u201359)"},
      {"0 24 0 * *", "hour 24 is out of range (0\u201323)"},
      {"0 0 0 13 *", "day 0 is out of range (1\u201331)"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse(text);
    // Fatal, because the next line reads error(), which needs a failed parse.
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

// expand_step appends to what the list already holds, so the 7 stays in front. From 4294967290 a
// step of 4 gives 4294967294. One more step would wrap to 2 in 32 bits, which is below the upper
// end, and the loop would go round again.
TEST_F(CronTest, ExpandStepNeverWrapsPastTheTopOfThirtyTwoBits) {
  List list{7};
  expand_step(list, 4294967290u, 4294967295u, 4);
  EXPECT_EQ(list, (List{7, 4294967290u, 4294967294u}));
  // A step of 0 would never advance, so it has to add nothing: the list keeps its three values.
  expand_step(list, 1, 5, 0);
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(CronTest, WordsExpressionsForPeople) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"* * * * *", "Every minute"},
      {"*/15 * * * *", "Every 15 minutes"},
      {"0,20,40 * * * *", "Every 20 minutes"},
      {"0,30 * * * *", "Every 30 minutes"},
      {"*/7 * * * *", std::nullopt},
      {"5,10 * * * *", std::nullopt},
      {"@hourly", "Every hour"},
      {"5 * * * *", "Every hour at :05"},
      {"0 */6 * * *", "Every 6 hours"},
      {"0 0,12 * * *", "Every 12 hours"},
      {"15 */2 * * *", "Every 2 hours at :15"},
      {"0 */5 * * *", std::nullopt},    // five times a day, unevenly
      {"@daily", "Daily at 12:00 AM"},  // one hour is not "Every 24 hours"
      {"30 0 * * *", "Daily at 12:30 AM"},
      {"0 12 * * *", "Daily at 12:00 PM"},
      {"0 9,17 * * *", "Daily at 9:00 AM and 5:00 PM"},
      {"0,30 0,12 * * *", "Daily at 12:00 AM, 12:30 AM, 12:00 PM and 12:30 PM"},
      {"30 9 * * 1-5", "Weekdays at 9:30 AM"},
      {"0 10 * * sat,sun", "Weekends at 10:00 AM"},
      {"@weekly", "Sundays at 12:00 AM"},
      {"0 9 * * 1,3,5", "Mondays, Wednesdays, Fridays at 9:00 AM"},
      {"0 9 * * 1/2", "Sundays, Mondays, Wednesdays, Fridays at 9:00 AM"},
      {"0 9 * * 0-6",
       "Sundays, Mondays, Tuesdays, Wednesdays, Thursdays, Fridays, Saturdays at 9:00 AM"},
      {"0 0 * * 1 ", "Mondays at 12:00 AM"},
      {"0 9 1 * *", "Monthly on the 1st at 9:00 AM"},
      {"@monthly", "Monthly on the 1st at 12:00 AM"},
      {"0 23 2 * *", "Monthly on the 2nd at 11:00 PM"},
      {"0 9 3 * *", "Monthly on the 3rd at 9:00 AM"},
      {"0 9 11 * *", "Monthly on the 11th at 9:00 AM"},
      {"0 9 12 * *", "Monthly on the 12th at 9:00 AM"},
      {"0 9 13 * *", "Monthly on the 13th at 9:00 AM"},
      {"0 9 21 * *", "Monthly on the 21st at 9:00 AM"},
      {"0 9 22 * *", "Monthly on the 22nd at 9:00 AM"},
      {"0 9 23 * *", "Monthly on the 23rd at 9:00 AM"},
      {"0 9 31 * *", "Monthly on the 31st at 9:00 AM"},
      {"@yearly", std::nullopt},
      {"0 9 1 * 1", std::nullopt},
      {"0 9 1,15 * *", std::nullopt},
      {"0 9 1-31 * *", std::nullopt},
      {"*/30 9-17 * * 1-5", std::nullopt},
      {"* 9 * * *", std::nullopt},
      {"0 * * * 1", std::nullopt},
  };
  for (const auto& [text, wording] : cases) {
    EXPECT_EQ(describe(must_parse(text)), wording) << text;
  }
}

// The year appears only if it differs from current_year. Seconds are cut off, not rounded, so
// 23:59:59 reads 11:59 PM. Members left out of the braces, such as the seconds, are zero.
TEST_F(CronTest, WritesDateTimesForPeople) {
  struct Case {
    NaiveDateTime t;
    int64_t current_year;
    const char* text;
  };
  const Case cases[] = {
      {{2025, 3, 4, 9, 5}, 2025, "Tue Mar 4 at 9:05 AM"},
      {{2025, 3, 4, 9, 5}, 2026, "Tue Mar 4 2025 at 9:05 AM"},
      {{2027, 1, 1, 0, 5}, 2027, "Fri Jan 1 at 12:05 AM"},
      {{2027, 12, 31, 12, 0}, 2027, "Fri Dec 31 at 12:00 PM"},
      {{2027, 12, 31, 23, 59, 59}, 2027, "Fri Dec 31 at 11:59 PM"},
      {{1969, 12, 31, 13, 0}, 2027, "Wed Dec 31 1969 at 1:00 PM"},
      {{2400, 2, 29, 11, 0}, 2027, "Tue Feb 29 2400 at 11:00 AM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(human_time(c.t, c.current_year), c.text);
  }
}

// Tests that depend on the local zone. TZ is process-wide: each test sets it
// before starting any thread, and TearDown puts the old one back.
class CronZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      // Copies the text, because the pointer from getenv may go stale once setenv changes the
      // variable.
      m_saved = tz;
    }
  }
  void TearDown() override {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      // A TZ that was not set must be removed again. An empty TZ is not the same as none, which
      // means the system's own zone.
      unsetenv("TZ");
    }
    tzset();
  }

  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again. Not every conversion function is bound to do so by itself
    // after a setenv.
    tzset();
  }
  // New York, checked: without the zone files the C library falls back to UTC
  // in silence, and every daylight-saving test would test nothing.
  static void use_new_york() {
    use_zone("America/New_York");
    // The instant lies in January 2027, when New York keeps standard time: 5 hours behind UTC, or
    // -18000 seconds. A fallback to UTC would give 0.
    ASSERT_EQ(offset_at(1800000000), std::optional<int32_t>(-18000))
        << "America/New_York did not load; is tzdata installed?";
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> m_saved;
};

// Offsets are seconds to add to UTC to get local time, so they are negative west of Greenwich.
constexpr int32_t k_est = -5 * 3600;
constexpr int32_t k_edt = -4 * 3600;

// Sets the offset as given without asking the zone, so a test can name either pass of a repeated
// hour. The nanosecond comes last here, after the offset, unlike in NaiveDateTime.
LocalDateTime at(int64_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                 uint32_t second, int32_t offset, uint32_t nanosecond = 0) {
  LocalDateTime t;
  static_cast<NaiveDateTime&>(t) = {year, month, day, hour, minute, second, nanosecond};
  t.utc_offset = offset;
  return t;
}

// The runs of `expr` from `start` on, `count` of them (fewer when the search ends).
std::vector<LocalDateTime> runs(const char* expr, LocalDateTime start, size_t count) {
  CronSpec spec = must_parse(expr);
  std::vector<LocalDateTime> out;
  while (out.size() < count) {
    auto next = next_after(spec, start);
    if (!next) {
      break;
    }
    out.push_back(*next);
    // Each run found is the next start. The loop moves on because next_after gives a time strictly
    // after its start.
    start = *next;
  }
  return out;
}

TEST_F(CronZoneTest, FindsNextRunsInUtc) {
  use_zone("UTC");
  struct Case {
    const char* expr;
    LocalDateTime start;
    std::vector<LocalDateTime> expected;
  };
  // When both day and weekday are restricted, a date matching either one runs: "0 0 13 * 5" gives
  // Friday the 8th, Wednesday the 13th and Friday the 15th. Friday 1 January is left out because
  // the start itself doesn't count. Months without the day are passed over, so the 30th after 31
  // January falls in March.
  const Case cases[] = {
      {"0 9 * * *", at(2027, 5, 3, 9, 0, 0, 0), {at(2027, 5, 4, 9, 0, 0, 0)}},
      {"0 9 * * *", at(2027, 5, 3, 8, 59, 59, 0, 500'000'000), {at(2027, 5, 3, 9, 0, 0, 0)}},
      // A start inside the selected minute is past it.
      {"0 9 * * *", at(2027, 5, 3, 9, 0, 0, 0, 1), {at(2027, 5, 4, 9, 0, 0, 0)}},
      {"*/5 * * * *",
       at(2027, 5, 3, 23, 57, 10, 0),
       {at(2027, 5, 4, 0, 0, 0, 0), at(2027, 5, 4, 0, 5, 0, 0)}},
      {"0 0 30 * *",
       at(2027, 1, 31, 0, 0, 0, 0),
       {at(2027, 3, 30, 0, 0, 0, 0), at(2027, 4, 30, 0, 0, 0, 0)}},
      {"0 0 29 2 *", at(2027, 3, 1, 0, 0, 0, 0), {at(2028, 2, 29, 0, 0, 0, 0)}},
      {"0 0 31 2 *", at(2027, 3, 1, 0, 0, 0, 0), {}},
      // Fridays and every 13th: 2027 starts on a Friday.
      {"0 0 13 * 5",
       at(2027, 1, 1, 0, 0, 0, 0),
       {at(2027, 1, 8, 0, 0, 0, 0), at(2027, 1, 13, 0, 0, 0, 0), at(2027, 1, 15, 0, 0, 0, 0)}},
      {"0 9 * * 7", at(2027, 1, 1, 0, 0, 0, 0), {at(2027, 1, 3, 9, 0, 0, 0)}},
      {"0 9 * * 1/2",
       at(2027, 1, 1, 0, 0, 0, 0),
       {at(2027, 1, 1, 9, 0, 0, 0), at(2027, 1, 3, 9, 0, 0, 0), at(2027, 1, 4, 9, 0, 0, 0),
        at(2027, 1, 6, 9, 0, 0, 0)}},
      {"0 9 13 * *", at(2027, 1, 1, 0, 0, 0, 0), {at(2027, 1, 13, 9, 0, 0, 0)}},
      {"30 23 31 12 *", at(2027, 12, 31, 23, 30, 0, 0), {at(2028, 12, 31, 23, 30, 0, 0)}},
  };
  for (const Case& c : cases) {
    // An empty expectation asks for one run and expects none.
    EXPECT_EQ(runs(c.expr, c.start, std::max<size_t>(c.expected.size(), 1)), c.expected) << c.expr;
  }
}

TEST_F(CronZoneTest, SearchesTheStartDateAndTheNext1829Days) {
  use_zone("UTC");
  // 29 February 2104 follows 2096's by eight years (2100 is no leap year).
  CronSpec leap_day = must_parse("0 0 29 2 *");
  // Five years from 25 February 2099 are 1825 days, as no 29 February lies between. Four more days
  // reach 29 February 2104, so it is day 1829, the last one searched. Starting a day earlier makes
  // it day 1830, and the search ends without a run.
  EXPECT_EQ(next_after(leap_day, at(2099, 2, 25, 23, 59, 0, 0)), at(2104, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(next_after(leap_day, at(2099, 2, 24, 23, 59, 0, 0)), std::nullopt);
}

// A start that is no real date or time, such as 29 February 2027 or hour 24, is refused and not
// carried over into the next day. A spec with empty lists has no run either.
TEST_F(CronZoneTest, RefusesWhatItCannotSearch) {
  use_zone("UTC");
  CronSpec every = must_parse("* * * * *");
  EXPECT_EQ(next_after(every, at(2027, 2, 29, 0, 0, 0, 0)), std::nullopt);
  EXPECT_EQ(next_after(every, at(2027, 1, 1, 24, 0, 0, 0)), std::nullopt);
  EXPECT_EQ(next_after(CronSpec{}, at(2027, 1, 1, 0, 0, 0, 0)), std::nullopt);
  // Far past the C library's years: no search, and no overflow on the way.
  EXPECT_EQ(next_after(every, at(int64_t{1} << 35, 1, 1, 0, 0, 0, 0)), std::nullopt);
  EXPECT_EQ(next_after(every, at(std::numeric_limits<int64_t>::max(), 1, 1, 0, 0, 0, 0)),
            std::nullopt);
}

TEST_F(CronZoneTest, SkipsTheTimesASpringForwardRemoves) {
  use_new_york();
  // 14 March 2027: at 02:00 EST the clocks show 03:00 EDT.
  struct Case {
    const char* expr;
    LocalDateTime start;
    std::vector<LocalDateTime> expected;
  };
  // A daily 02:30 has no run on the 14th and is not moved to 03:30. In the half-hour case 02:00
  // and 02:30 drop out, yet 03:00 EDT comes only thirty real minutes after 01:30 EST.
  const Case cases[] = {
      {"30 2 * * *",
       at(2027, 3, 14, 0, 0, 0, k_est),
       {at(2027, 3, 15, 2, 30, 0, k_edt), at(2027, 3, 16, 2, 30, 0, k_edt)}},
      {"*/30 * * * *",
       at(2027, 3, 14, 1, 15, 0, k_est),
       {at(2027, 3, 14, 1, 30, 0, k_est), at(2027, 3, 14, 3, 0, 0, k_edt),
        at(2027, 3, 14, 3, 30, 0, k_edt)}},
      {"0 3 * * *", at(2027, 3, 14, 1, 59, 0, k_est), {at(2027, 3, 14, 3, 0, 0, k_edt)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runs(c.expr, c.start, c.expected.size()), c.expected) << c.expr;
  }
}

TEST_F(CronZoneTest, RunsARepeatedTimeOnceAtItsLaterInstant) {
  use_new_york();
  // 7 November 2027: at 02:00 EDT the clocks show 01:00 EST again.
  struct Case {
    const char* expr;
    LocalDateTime start;
    std::vector<LocalDateTime> expected;
  };
  // 01:30 occurs at 05:30 UTC as EDT and at 06:30 UTC as EST, and only the second one counts. From
  // 01:45 EDT, which is 05:45 UTC, the 01:30 EST run is still 45 minutes ahead, so the search
  // can't go by clock times alone.
  const Case cases[] = {
      {"30 1 * * *",
       at(2027, 11, 7, 0, 0, 0, k_edt),
       {at(2027, 11, 7, 1, 30, 0, k_est), at(2027, 11, 8, 1, 30, 0, k_est)}},
      {"30 1 * * *", at(2027, 11, 7, 1, 31, 0, k_est), {at(2027, 11, 8, 1, 30, 0, k_est)}},
      // 00:50 EDT, then 01:00 EST seventy minutes later: the first pass is skipped.
      {"*/10 * * * *",
       at(2027, 11, 7, 0, 45, 0, k_edt),
       {at(2027, 11, 7, 0, 50, 0, k_edt), at(2027, 11, 7, 1, 0, 0, k_est),
        at(2027, 11, 7, 1, 10, 0, k_est)}},
      {"*/10 * * * *",
       at(2027, 11, 7, 1, 45, 0, k_est),
       {at(2027, 11, 7, 1, 50, 0, k_est), at(2027, 11, 7, 2, 0, 0, k_est)}},
      // From inside the first pass the second one is still ahead, though its
      // clock times are earlier in the day.
      {"30 1 * * *", at(2027, 11, 7, 1, 45, 0, k_edt), {at(2027, 11, 7, 1, 30, 0, k_est)}},
      {"*/10 * * * *",
       at(2027, 11, 7, 1, 45, 0, k_edt),
       {at(2027, 11, 7, 1, 0, 0, k_est), at(2027, 11, 7, 1, 10, 0, k_est)}},
      {"0 0 * * *", at(2027, 11, 7, 1, 45, 0, k_edt), {at(2027, 11, 8, 0, 0, 0, k_est)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runs(c.expr, c.start, c.expected.size()), c.expected) << c.expr;
  }
  auto first = at(2027, 11, 7, 0, 50, 0, k_edt);
  auto second = next_after(must_parse("*/10 * * * *"), first);
  ASSERT_TRUE(second.has_value());
  // 00:50 EDT is 04:50 UTC and 01:00 EST is 06:00 UTC. Clock times alone would suggest ten
  // minutes.
  EXPECT_EQ(unix_ms(*second) - unix_ms(first), 70 * 60 * 1000);
}

TEST_F(CronZoneTest, PlacesNaiveTimesByTheOffsetsAroundThem) {
  use_new_york();
  // Null both for a time that the spring change removes and, below, for a date that doesn't exist.
  // A repeated time resolves to its later instant, EST, which is the rule next_after follows as
  // well.
  EXPECT_EQ(resolve({2027, 3, 14, 2, 30}), std::nullopt);
  EXPECT_EQ(resolve({2027, 3, 14, 1, 59, 59}), at(2027, 3, 14, 1, 59, 59, k_est));
  EXPECT_EQ(resolve({2027, 3, 14, 3, 0}), at(2027, 3, 14, 3, 0, 0, k_edt));
  EXPECT_EQ(resolve({2027, 11, 7, 1, 30}), at(2027, 11, 7, 1, 30, 0, k_est));
  EXPECT_EQ(resolve({2027, 11, 7, 0, 59, 59}), at(2027, 11, 7, 0, 59, 59, k_edt));
  EXPECT_EQ(resolve({2027, 7, 4, 12, 0, 0, 123}), at(2027, 7, 4, 12, 0, 0, k_edt, 123));
  EXPECT_EQ(resolve({2027, 2, 29, 12, 0}), std::nullopt);

  // An instant read back as a local date-time names the same instant.
  for (int64_t ms : {int64_t{1825565400123}, int64_t{1825569000000}, int64_t{1805007540000},
                     int64_t{-1}, int64_t{0}, int64_t{-62135596800000},
                     std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    auto local = local_date_time(ms);
    ASSERT_TRUE(local.has_value()) << ms;
    // The offset has to be kept with the clock time for this to hold. The first two instants both
    // read 01:30 on 7 November, one in EDT and one in EST, and only the offset tells them apart.
    EXPECT_EQ(unix_ms(*local), ms);
  }
  EXPECT_EQ(local_date_time(1825565400000), at(2027, 11, 7, 1, 30, 0, k_edt));
  EXPECT_EQ(local_date_time(1825569000000), at(2027, 11, 7, 1, 30, 0, k_est));
  // Instants before 1970 round down to the second: -1 ms is 18:59:59 plus 999 ms, not 19:00:00
  // with a negative fraction.
  EXPECT_EQ(local_date_time(-1), at(1969, 12, 31, 18, 59, 59, k_est, 999'000'000));
  // A year of about 1.1 trillion comes to far more milliseconds than 64 bits hold. unix_ms then
  // stops at the limit on that side instead of overflowing.
  EXPECT_EQ(unix_ms(at(int64_t{1} << 40, 1, 1, 0, 0, 0, 0)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(unix_ms(at(-(int64_t{1} << 40), 1, 1, 0, 0, 0, 0)),
            std::numeric_limits<int64_t>::min());
}

// human_time without a year argument compares with the current year by itself, so the test takes
// its year from the local clock as well. A fixed year would pass only while that year lasts.
TEST_F(CronZoneTest, WritesTheYearOnlyOutsideTheCurrentOne) {
  use_new_york();
  auto now = local_date_time(zav_core::now_ms());
  ASSERT_TRUE(now.has_value());
  LocalDateTime t = at(now->year, 3, 4, 9, 5, 0, k_est);
  EXPECT_EQ(human_time(t).find(std::to_string(now->year)), std::string::npos) << human_time(t);
  t.year = now->year + 1;
  EXPECT_NE(human_time(t).find(std::to_string(now->year + 1)), std::string::npos);
}

}  // namespace
}  // namespace zavd::cron
