#include "zavd/schedules/timetable.hpp"

#include "zavd/cron/local_time.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zavd::schedules {
namespace {

using zav_protocol::types::SchedulePreview;
using zav_protocol::types::ScheduleWhen;

constexpr int64_t k_min = std::numeric_limits<int64_t>::min();
constexpr int64_t k_max = std::numeric_limits<int64_t>::max();
constexpr int64_t k_hour = 3'600'000;

ScheduleWhen once(int64_t at) { return {ScheduleWhen::Once{at}}; }
ScheduleWhen every(uint32_t minutes) { return {ScheduleWhen::Every{minutes}}; }
ScheduleWhen cron_at(std::string expr) { return {ScheduleWhen::Cron{std::move(expr)}}; }

// Milliseconds of a UTC date-time.
int64_t utc(int64_t year, uint32_t month, uint32_t day, uint32_t hour = 0, uint32_t minute = 0) {
  return (*cron::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60) * 1000;
}

// Cron times and the wording of "once" depend on the local zone. TZ is
// process-wide: each test sets it before any thread starts, and TearDown puts
// the old one back.
class TimetableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      m_saved = tz;
    }
    use_zone("UTC");
  }
  void TearDown() override {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

// A next run as the table writes it: a time, none, or an error text.
struct Next {
  std::optional<int64_t> at;
  std::string error;
};

Next next_of(const ScheduleWhen& when, int64_t anchor, int64_t now) {
  auto next = next_run(when, anchor, now);
  if (!next.ok()) {
    EXPECT_EQ(next.error().kind(), zav_core::ErrorKind::invalid);
    return {std::nullopt, next.error().message()};
  }
  return {*next, ""};
}

TEST_F(TimetableTest, NextRunFollowsTheGridAndNeverOverflows) {
  struct Case {
    ScheduleWhen when;
    int64_t anchor;
    int64_t now;
    std::optional<int64_t> at;
    std::string error;
  };
  const Case cases[] = {
      {once(1000), 0, 999, 1000, ""},
      // At its own time a once has already run.
      {once(1000), 0, 1000, std::nullopt, ""},
      {once(1000), 0, 5000, std::nullopt, ""},
      // A grid point equal to now is not a next run.
      {every(60), 0, k_hour, 2 * k_hour, ""},
      {every(60), 0, k_hour - 1, k_hour, ""},
      {every(60), 0, -1, 0, ""},
      {every(15), 1000, 1000, 1000 + 900'000, ""},
      // Missed points are not made up.
      {every(15), 0, 10 * 900'000 + 1, 11 * 900'000, ""},
      {every(0), 0, 0, std::nullopt, "pick at least 1 minute"},
      {every(4'294'967'295u), 0, 0, 4'294'967'295 * 60'000, ""},
      // now - anchor is 2^63, beyond signed 64 bits; the point is exact.
      {every(1), k_min, 0, 4192, ""},
      // The next point lies past the top of the range: none, not a wrap.
      {every(1), k_max - 10, k_max - 5, std::nullopt, ""},
      {every(1), k_min, k_max, std::nullopt, ""},
      {every(4'294'967'295u), k_max - 1, k_max, std::nullopt, ""},
      {every(1), k_min, k_min + 1, k_min + 60'000, ""},
      // Cron ignores the anchor.
      {cron_at("0 9 * * *"), k_min, utc(2027, 5, 3, 9), utc(2027, 5, 4, 9), ""},
      {cron_at("0 9 * * *"), 0, utc(2027, 5, 3, 8, 59), utc(2027, 5, 3, 9), ""},
      {cron_at("0 0 31 2 *"), 0, utc(2027, 5, 3), std::nullopt, ""},
      {cron_at("61 * * * *"), 0, 0, std::nullopt, "minute 61 is out of range (0\u201359)"},
  };
  for (const Case& c : cases) {
    const Next got = next_of(c.when, c.anchor, c.now);
    EXPECT_EQ(got.at, c.at) << c.when << " anchor " << c.anchor << " now " << c.now;
    EXPECT_EQ(got.error, c.error) << c.when;
  }
}

TEST_F(TimetableTest, NextCronRunIsTheLocalTimeAcrossAClockChange) {
  use_zone("America/New_York");
  ASSERT_EQ(cron::offset_at(1800000000), std::optional<int32_t>(-18000))
      << "America/New_York did not load; is tzdata installed?";
  // 2027-03-14: 09:00 is EDT (13:00 UTC) the morning the clocks go forward,
  // and EST (14:00 UTC) the day before.
  EXPECT_EQ(next_of(cron_at("0 9 * * *"), 0, utc(2027, 3, 13, 12)).at, utc(2027, 3, 13, 14));
  EXPECT_EQ(next_of(cron_at("0 9 * * *"), 0, utc(2027, 3, 13, 15)).at, utc(2027, 3, 14, 13));
  // 02:30 does not exist that morning.
  EXPECT_EQ(next_of(cron_at("30 2 * * *"), 0, utc(2027, 3, 13, 15)).at, utc(2027, 3, 15, 6, 30));
}

TEST_F(TimetableTest, WordsEachKindOfTimetable) {
  const std::pair<ScheduleWhen, std::string> cases[] = {
      {every(1), "Every minute"},
      {every(15), "Every 15 minutes"},
      {every(90), "Every 90 minutes"},
      {every(60), "Every hour"},
      {every(120), "Every 2 hours"},
      {every(1380), "Every 23 hours"},
      {every(1440), "Every day"},
      // Days are tried before hours.
      {every(2880), "Every 2 days"},
      {every(4320), "Every 3 days"},
      {every(4'294'967'295u), "Every 4294967295 minutes"},
      {cron_at("*/15 * * * *"), "Every 15 minutes"},
      {cron_at("@daily"), "Daily at 12:00 AM"},
      {cron_at(" 30 9 * * MON-FRI "), "Weekdays at 9:30 AM"},
      // No short wording, or no parse: the text itself, trimmed, in its case.
      {cron_at("  0 9 1,15 * *\t"), "Cron 0 9 1,15 * *"},
      {cron_at(" Every Monday "), "Cron Every Monday"},
      {once(utc(2019, 3, 4, 9, 5)), "Once, Mon Mar 4 2019 at 9:05 AM"},
  };
  for (const auto& [when, wording] : cases) {
    EXPECT_EQ(describe(when), wording) << when;
  }
}

TEST_F(TimetableTest, PreviewsUpToThreeRunsOrSaysWhyThereAreNone) {
  const int64_t now = utc(2027, 5, 3, 10, 17);
  struct Case {
    ScheduleWhen when;
    SchedulePreview preview;
  };
  const Case cases[] = {
      {every(90),
       {std::nullopt,
        "Every 90 minutes",
        {now + 90 * 60'000, now + 180 * 60'000, now + 270 * 60'000}}},
      {cron_at("0 9 * * *"),
       {std::nullopt,
        "Daily at 9:00 AM",
        {utc(2027, 5, 4, 9), utc(2027, 5, 5, 9), utc(2027, 5, 6, 9)}}},
      {once(now + 1), {std::nullopt, describe(once(now + 1)), {now + 1}}},
      {once(now), {"That time has already passed.", describe(once(now)), {}}},
      {cron_at("0 0 31 2 *"), {"That never comes round.", "Cron 0 0 31 2 *", {}}},
      // Refused timetables have no summary.
      {every(0), {"pick at least 1 minute", "", {}}},
      {cron_at("0 0 * *"),
       {"a cron expression has 5 fields (minute hour day month weekday); \"0 0 * *\" has 4",
        "",
        {}}},
      // The grid stops at the top of the range.
      {every(4'294'967'295u), {"That never comes round.", "Every 4294967295 minutes", {}}},
  };
  for (const Case& c : cases) {
    const int64_t at = c.when == every(4'294'967'295u) ? k_max - 1 : now;
    EXPECT_EQ(preview(c.when, at), c.preview) << c.when;
  }
}

TEST_F(TimetableTest, DefaultTitleIsTheFirstLineCutAtSixtyCharacters) {
  const std::string sixty(60, 'x');
  std::string sixty_e;
  for (int i = 0; i < 60; ++i) {
    sixty_e += "\u00e9";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"Check the build", "Check the build"},
      {"  Check the build \n and report", "Check the build"},
      {"line one\r\nline two", "line one"},
      {"\u3000wide blanks\u3000\nx", "wide blanks"},
      {sixty, sixty},
      {sixty + "y", sixty + "\u2026"},
      // Characters, not bytes.
      {sixty_e, sixty_e},
      {sixty_e + "\u00e9\u00e9", sixty_e + "\u2026"},
      // Only the first line counts, however long the rest.
      {sixty + "\n" + sixty + sixty, sixty},
  };
  for (const auto& [prompt, title] : cases) {
    EXPECT_EQ(default_title(prompt), title) << prompt;
  }
}

}  // namespace
}  // namespace zavd::schedules
