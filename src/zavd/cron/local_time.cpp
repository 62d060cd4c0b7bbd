#include "zavd/cron/local_time.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

namespace zavd::cron {

namespace {

constexpr int64_t k_day_seconds = 86400;
// Years this far out still count their seconds well inside 64 bits, with room
// for a search to add a few thousand days.
constexpr int64_t k_year_bound = int64_t{1} << 36;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;  // not a - floor_div(a, b) * b, which overflows near the ends
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

int64_t saturate(bool negative) {
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t time_of_day(const NaiveDateTime& t) {
  return int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + int64_t{t.second};
}

// Wall-clock seconds since 1970-01-01 00:00 of a valid `t`; none for years past the bound.
std::optional<int64_t> wall_seconds_of(const NaiveDateTime& t) {
  auto days = days_from_civil(t.year, t.month, t.day);
  if (!days) {
    return std::nullopt;
  }
  return *days * k_day_seconds + time_of_day(t);
}

}  // namespace

bool valid(const NaiveDateTime& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) &&
         t.hour < 24 && t.minute < 60 && t.second < 60 && t.nanosecond < 1'000'000'000;
}

uint32_t days_in_month(int64_t year, uint32_t month) {
  constexpr uint32_t k_lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) {
    return 0;
  }
  bool leap = floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
  return month == 2 && leap ? 29 : k_lengths[month - 1];
}

// Howard Hinnant's days-from-civil, in 64 bits.
std::optional<int64_t> days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  if (year > k_year_bound || year < -k_year_bound) {
    return std::nullopt;
  }
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t m = month;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + int64_t{day} - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

NaiveDateTime civil_from_days(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  NaiveDateTime t;
  t.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  return t;
}

uint32_t weekday_of_days(int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<uint32_t>(floor_mod(days + 4, 7));
}

std::optional<int32_t> offset_at(int64_t unix_seconds) {
  time_t at = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  if (localtime_r(&at, &parts) == nullptr) {
    return std::nullopt;
  }
  return static_cast<int32_t>(parts.tm_gmtoff);
}

std::optional<LocalDateTime> local_date_time(int64_t unix_ms) {
  int64_t seconds = floor_div(unix_ms, 1000);
  auto offset = offset_at(seconds);
  if (!offset) {
    return std::nullopt;
  }
  int64_t wall = seconds + *offset;  // |seconds| < 2^54, no overflow
  int64_t days = floor_div(wall, k_day_seconds);
  int64_t tod = floor_mod(wall, k_day_seconds);
  LocalDateTime t;
  static_cast<NaiveDateTime&>(t) = civil_from_days(days);
  t.hour = static_cast<uint32_t>(tod / 3600);
  t.minute = static_cast<uint32_t>(tod / 60 % 60);
  t.second = static_cast<uint32_t>(tod % 60);
  t.nanosecond = static_cast<uint32_t>(floor_mod(unix_ms, 1000) * 1'000'000);
  t.utc_offset = *offset;
  return t;
}

int64_t unix_seconds(const LocalDateTime& t) {
  auto wall = wall_seconds_of(t);
  if (!wall) {
    return saturate(t.year < 0);
  }
  return *wall - t.utc_offset;  // bounded years keep this far inside 64 bits
}

int64_t unix_ms(const LocalDateTime& t) {
  int64_t seconds = unix_seconds(t);
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, int64_t{t.nanosecond / 1'000'000}, &ms)) {
    return saturate(seconds < 0);
  }
  return ms;
}

Placement place(int64_t wall_seconds) {
  // The offsets in force a day either side are the only candidates: a zone
  // changes at most once in that window, so a fold shows both of its offsets
  // here and a gap neither of the two that fit.
  int64_t before_at = 0;
  int64_t after_at = 0;
  if (__builtin_sub_overflow(wall_seconds, k_day_seconds, &before_at) ||
      __builtin_add_overflow(wall_seconds, k_day_seconds, &after_at)) {
    return {};
  }
  auto before = offset_at(before_at);
  auto after = offset_at(after_at);
  if (!before || !after) {
    return {};
  }
  Placement found{Fit::gap};
  for (int32_t offset : {*before, *after}) {
    int64_t instant = wall_seconds - offset;  // offsets are at most a day, far from overflow
    auto actual = offset_at(instant);
    if (!actual) {
      return {};
    }
    if (*actual == offset && (found.fit == Fit::gap || instant > found.unix_seconds)) {
      found = {Fit::exists, instant, offset};
    }
    if (*before == *after) {
      break;
    }
  }
  return found;
}

std::optional<LocalDateTime> resolve(const NaiveDateTime& t) {
  if (!valid(t)) {
    return std::nullopt;
  }
  auto wall = wall_seconds_of(t);
  if (!wall) {
    return std::nullopt;
  }
  Placement placed = place(*wall);
  if (placed.fit != Fit::exists) {
    return std::nullopt;
  }
  LocalDateTime local;
  static_cast<NaiveDateTime&>(local) = t;
  local.utc_offset = placed.utc_offset;
  return local;
}

}  // namespace zavd::cron
