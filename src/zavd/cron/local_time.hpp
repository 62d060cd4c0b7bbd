#pragma once
// Local date-times: a calendar date and time of day as the clocks on the wall
// show them, with the UTC offset in force at that moment. Cron searches and
// the times people type are reckoned in them.
//
// The zone is the C library's, under the process's TZ: offsets come from
// localtime_r, which reads the zone once (at tzset) and is thread-safe after
// that. Changing TZ is for tests, before any other thread runs. Everything else
// here is arithmetic on the proleptic Gregorian calendar, so nothing depends
// on the offset in force today.
//
// One rule for local times that a daylight-saving jump disturbs: a time the
// clocks skip (a spring-forward gap) does not exist; a time they show twice
// (a fall-back fold) means its later instant, the one with the smaller UTC
// offset. The rule assumes a zone changes its offset at most once in any two
// days, which every real zone does.

#include <cstdint>
#include <optional>

namespace zavd::cron {

// A date and time of day with no zone. Valid values have month 1–12, a day
// that exists in that month, hour 0–23, minute and second 0–59 and nanosecond
// below 1,000,000,000.
struct NaiveDateTime {
  int64_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanosecond = 0;

  friend bool operator==(const NaiveDateTime&, const NaiveDateTime&) = default;
};

// A naive date-time and the UTC offset in force then in the local zone.
struct LocalDateTime : NaiveDateTime {
  int32_t utc_offset = 0;  // seconds east of UTC; New York in winter is -18000

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Whether `t` names a real date and time of day (see NaiveDateTime).
bool valid(const NaiveDateTime& t);

// Days since 1970-01-01 of a date (negative before it); none when the year is
// too far out for seconds to be counted in 64 bits.
std::optional<int64_t> days_from_civil(int64_t year, uint32_t month, uint32_t day);
// The date `days` after 1970-01-01, at midnight.
NaiveDateTime civil_from_days(int64_t days);
// 0 for Sunday to 6 for Saturday.
uint32_t weekday_of_days(int64_t days);
// 28 to 31; 0 for a month outside 1–12.
uint32_t days_in_month(int64_t year, uint32_t month);

// The UTC offset in seconds in force at `unix_seconds`, or none where the C
// library cannot represent that instant's year.
std::optional<int32_t> offset_at(int64_t unix_seconds);

// The local date-time of an instant in milliseconds since the Unix epoch, or
// none outside the range the C library represents (hundreds of millions of
// years; the daemon's own times are always inside).
std::optional<LocalDateTime> local_date_time(int64_t unix_ms);

// The instant of `t` in milliseconds since the Unix epoch, any fraction below
// a millisecond dropped. Saturates at the ends of the 64-bit range instead of
// overflowing.
int64_t unix_ms(const LocalDateTime& t);

// The same instant in whole seconds (rounded down), saturating.
int64_t unix_seconds(const LocalDateTime& t);

// A naive local time placed in the local zone: the instant it names, the later
// one inside a fold. None inside a gap, for an invalid `t`, or outside the
// range the C library represents.
std::optional<LocalDateTime> resolve(const NaiveDateTime& t);

// The same at the level of seconds, for searches that must tell a gap from the
// end of the representable range. `wall_seconds` counts the wall clock's
// seconds since 1970-01-01 00:00 (days × 86400 plus the time of day).
enum class Fit { exists, gap, out_of_range };
struct Placement {
  Fit fit = Fit::out_of_range;
  int64_t unix_seconds = 0;  // meaningful when it exists
  int32_t utc_offset = 0;
};
Placement place(int64_t wall_seconds);

}  // namespace zavd::cron
