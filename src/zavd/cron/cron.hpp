#pragma once
// Cron expressions of repeating schedules: five fields (minute hour day month
// weekday) parsed into a CronSpec, the next local minute a CronSpec selects,
// a short wording of it for people, and the date-time text shown to people.
//
// These are plain functions without state; they may run on any thread at
// once. Results depend only on the arguments, the local zone (see
// local_time.hpp) and, for `human_time`, today's date.

#include "zav_core/result.hpp"
#include "zavd/cron/local_time.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::cron {

// One parsed expression. Every list is non-empty, sorted and free of
// duplicates when `parse` made it.
struct CronSpec {
  std::vector<uint32_t> minutes;   // 0–59
  std::vector<uint32_t> hours;     // 0–23
  std::vector<uint32_t> days;      // days of the month, 1–31
  std::vector<uint32_t> months;    // 1–12, January = 1
  std::vector<uint32_t> weekdays;  // 0–6, Sunday = 0 (a written 7 is stored as 0)
  // How the day and weekday fields were written: exactly "*" or "?". A field
  // of "1-31" lists every day yet still restricts, which matters because two
  // restricted fields select the union of their days.
  bool day_any = false;
  bool weekday_any = false;

  friend bool operator==(const CronSpec&, const CronSpec&) = default;
};

// Reads an expression: one of the macros ("@hourly", "@daily", "@midnight",
// "@weekly", "@monthly", "@yearly", "@annually") or five fields, in any case,
// with lists, ranges, steps and the English three-letter names of months and
// weekdays. The error's message is the text shown to people; with several
// wrong fields, the weekday's error wins, then the minute's, hour's, day's
// and month's.
zav_core::Result<CronSpec> parse(std::string_view text);

// The first local minute `spec` selects strictly after `start`, searching the
// start's date and the 1,829 days after it. Times a daylight-saving jump
// skips are passed over; a repeated time runs at its later instant. None when
// nothing is selected in that span, when `start` is not a valid date-time or
// when the search leaves the range of representable times.
std::optional<LocalDateTime> next_after(const CronSpec& spec, const LocalDateTime& start);

// A sentence for people ("Every 15 minutes", "Weekdays at 9:00 AM"), or none
// when the expression has no short wording; the caller then shows its own.
std::optional<std::string> describe(const CronSpec& spec);

// "Tue Mar 4 at 9:05 AM", with the year after the day ("Tue Mar 4 2025 at
// 9:05 AM") when it is not the current local year. The second form takes the
// current year from the caller.
std::string human_time(const LocalDateTime& t);
std::string human_time(const NaiveDateTime& t, int64_t current_year);

// The pieces `parse` is built from, public for their tests.

// One field's values, sorted and without duplicates. `names`, when not empty,
// are words that stand for lo, lo + 1 and so on; `label` names the field in
// errors ("minute").
zav_core::Result<std::vector<uint32_t>> parse_field(std::string_view text, uint32_t lo, uint32_t hi,
                                                    std::span<const std::string_view> names,
                                                    std::string_view label);
// One value: a name or a decimal number (one leading "+" allowed) within lo–hi.
zav_core::Result<uint32_t> parse_value(std::string_view text, uint32_t lo, uint32_t hi,
                                       std::span<const std::string_view> names,
                                       std::string_view label);
// Appends first, first + step, … while at most last. A step of 0 appends
// nothing; values never wrap around.
void expand_step(std::vector<uint32_t>& list, uint32_t first, uint32_t last, uint32_t step);
// "Sundays", "Mondays", … for each value taken modulo 7.
std::vector<std::string> weekday_plurals(std::span<const uint32_t> weekdays);

}  // namespace zavd::cron
