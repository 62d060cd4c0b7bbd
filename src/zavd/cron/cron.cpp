/*
 * Parses five-field cron expressions, finds the next local time one matches, and words schedules
 * and times for people. `parse` expands a macro, then sends each field through `parse_field`,
 * which yields a sorted list of plain numbers; the resulting CronSpec is what `next_after` and
 * `describe` work from. Both rely on those lists being sorted and free of duplicates, and on the
 * two flags that tell an open day or weekday field from a restricted one. `next_after` walks
 * calendar days and asks the time zone only about clock times that could be ahead of the start.
 */
#include "zavd/cron/cron.hpp"

#include "zav_core/clock.hpp"
#include "zav_core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zavd::cron {

namespace {

using zav_core::Error;
using zav_core::Result;

// A name's position is its value, counted from the field's lowest one: "sun" is 0. The names are
// in lower case because `parse` lowers the text before they are compared.
constexpr std::array<std::string_view, 7> k_weekday_names = {"sun", "mon", "tue", "wed",
                                                             "thu", "fri", "sat"};
// The month field starts at 1, so `parse_value` makes "jan" 1 + 0 = 1 and "dec" 1 + 11 = 12.
constexpr std::array<std::string_view, 12> k_month_names = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> k_weekday_full = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> k_weekday_short = {"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> k_month_short = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The search looks at the start's date and this many days in all: five years,
// enough for any 29 February.
constexpr int64_t k_search_days = 1830;

struct Macro {
  std::string_view name;
  std::string_view expansion;
};
// A macro must be the entire expression, and its expansion goes through the same field parser as
// typed text.
constexpr Macro k_macros[] = {
    {"@hourly", "0 * * * *"},   {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"},   {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
};

// A decimal number that fits 32 bits unsigned, led by at most one "+".
std::optional<uint32_t> read_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Without these checks a long number would wrap into a small, valid-looking one: 4294967296
    // would read as 0.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint32_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

bool is_any(std::string_view field) { return field == "*" || field == "?"; }

// The binary search needs an ascending list; on an unsorted one it can miss values that are there.
bool contains(const std::vector<uint32_t>& sorted, uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

void sort_unique(std::vector<uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Whether `list` is 0, s, 2s … up to `period` − s for some s ≥ 2 that divides
// `period`, with at least two members; gives s.
std::optional<uint32_t> even_spacing(const std::vector<uint32_t>& list, uint32_t period) {
  if (list.size() < 2 || list[0] != 0) {
    return std::nullopt;
  }
  // For a period of 60, the list 0, 15, 30, 45 has step 15 and 60 / 15 = 4 members, so it passes.
  // The list 0, 20 fails, since step 20 calls for three members.
  uint32_t step = list[1];
  if (step < 2 || period % step != 0 || list.size() != period / step) {
    return std::nullopt;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != i * step) {
      return std::nullopt;
    }
  }
  return step;
}

// Hours 0 and 12 both show as 12: 0:05 gives "12:05 AM" and 12:05 gives "12:05 PM".
std::string clock_time(uint32_t hour, uint32_t minute) {
  uint32_t twelve = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", twelve, minute, hour < 12 ? "AM" : "PM");
}

std::string ordinal(uint32_t n) {
  std::string_view suffix = "th";
  // 11, 12 and 13 keep "th" although they end in 1, 2 and 3; 21 gives "21st".
  uint32_t last_two = n % 100;
  if (last_two < 11 || last_two > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return fmt::format("{}{}", n, suffix);
}

// "a", "a and b", "a, b and c".
std::string join_with_and(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += i + 1 == items.size() ? " and " : ", ";
    }
    out += items[i];
  }
  return out;
}

// Gives none when days of the month are restricted together with weekdays, or when several days of
// the month are listed, as there is no short phrase for these.
std::optional<std::string> describe_days(const CronSpec& spec) {
  if (spec.day_any && spec.weekday_any) {
    return "Daily";
  }
  if (spec.day_any) {
    const auto& w = spec.weekdays;
    if (w == std::vector<uint32_t>{0, 6}) {
      return "Weekends";
    }
    if (w == std::vector<uint32_t>{1, 2, 3, 4, 5}) {
      return "Weekdays";
    }
    std::string out;
    for (const std::string& plural : weekday_plurals(w)) {
      out += out.empty() ? plural : ", " + plural;
    }
    return out;
  }
  if (spec.weekday_any && spec.days.size() == 1) {
    return "Monthly on the " + ordinal(spec.days[0]);
  }
  return std::nullopt;
}

// When both day fields are restricted, a match in either is enough: "0 0 13 * 5" selects each 13th
// and each Friday. When one is open, the other decides alone; treating the open one as a match
// would select every day.
bool day_selected(const CronSpec& spec, uint32_t day, uint32_t weekday) {
  if (spec.day_any) {
    return spec.weekday_any || contains(spec.weekdays, weekday);
  }
  return contains(spec.days, day) || (!spec.weekday_any && contains(spec.weekdays, weekday));
}

}  // namespace

// Appends to `list` without sorting, so `parse_field` can gather several parts before it sorts
// once. A step of 0 adds nothing, as the loop would otherwise never end.
void expand_step(std::vector<uint32_t>& list, uint32_t first, uint32_t last, uint32_t step) {
  if (step == 0) {
    return;
  }
  for (uint64_t v = first; v <= last; v += step) {  // 64 bits: no wrap past 2^32 − 1
    list.push_back(static_cast<uint32_t>(v));
  }
}

// Keeps the order given. The remainder lets 7 stand for Sunday beside 0 and keeps the index inside
// the table.
std::vector<std::string> weekday_plurals(std::span<const uint32_t> weekdays) {
  std::vector<std::string> out;
  out.reserve(weekdays.size());
  for (uint32_t w : weekdays) {
    out.push_back(fmt::format("{}s", k_weekday_full[w % 7]));
  }
  return out;
}

// Names are tried before numbers and must match exactly. Text that is neither, the empty string
// included, is reported as invalid; a number outside the range gets an error that shows the
// limits.
Result<uint32_t> parse_value(std::string_view text, uint32_t lo, uint32_t hi,
                             std::span<const std::string_view> names, std::string_view label) {
  auto name = std::find(names.begin(), names.end(), text);
  if (name != names.end()) {
    return lo + static_cast<uint32_t>(name - names.begin());
  }
  auto number = read_number(text);
  if (!number) {
    return Error(fmt::format("\"{}\" isn't a valid {}", text, label));
  }
  if (*number < lo || *number > hi) {
    return Error(fmt::format("{} {} is out of range ({}\u2013{})", label, *number, lo, hi));
  }
  return *number;
}

// Each comma-separated part adds its own values: "1-10/4" gives 1, 5, 9, and "5/20" in the minute
// field gives 5, 25, 45. An empty part, as in "1,,2", fails in `parse_value`, so a successful
// result has at least one value.
Result<std::vector<uint32_t>> parse_field(std::string_view text, uint32_t lo, uint32_t hi,
                                          std::span<const std::string_view> names,
                                          std::string_view label) {
  std::vector<uint32_t> values;
  size_t part_start = 0;
  while (true) {
    size_t comma = text.find(',', part_start);
    // At the last part `comma` is npos, and `substr` cuts the oversized count to the end of the
    // text.
    std::string_view part = text.substr(part_start, comma - part_start);

    std::string_view base = part;
    uint32_t step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      base = part.substr(0, slash);
      std::string_view step_text = part.substr(slash + 1);
      auto read = read_number(step_text);
      if (!read) {
        return Error(fmt::format("\"{}\" isn't a valid step", step_text));
      }
      if (*read == 0) {
        return Error("a step of 0 never runs");
      }
      step = *read;
    }

    uint32_t first = lo;
    uint32_t last = hi;
    if (is_any(base)) {
      // the field's whole span
    } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
      // The split is at the first dash, so "1-2-3" fails on "2-3" as the upper end.
      ZAV_TRY_ASSIGN(first, parse_value(base.substr(0, dash), lo, hi, names, label));
      ZAV_TRY_ASSIGN(last, parse_value(base.substr(dash + 1), lo, hi, names, label));
    } else {
      ZAV_TRY_ASSIGN(first, parse_value(base, lo, hi, names, label));
      // "5/20" runs from 5 to the top; "5" alone (or "5/1") is just 5.
      last = step == 1 ? first : hi;
    }
    // A range doesn't wrap round: "fri-mon" is 5 to 1 and is refused. "sat-sun" is too, since
    // "sun" is 0, while "6-7" is accepted.
    if (last < first) {
      return Error(fmt::format("{} range {} runs backwards", label, base));
    }
    expand_step(values, first, last, step);

    if (comma == std::string_view::npos) {
      break;
    }
    part_start = comma + 1;
  }
  sort_unique(values);
  return values;
}

Result<CronSpec> parse(std::string_view text) {
  std::string_view trimmed = zav_core::utf8::trim(text);
  std::string lowered = zav_core::utf8::to_lower(trimmed);
  // The macro is replaced before the split, so the field count below applies to its expansion. The
  // error still quotes the text as typed.
  for (const Macro& macro : k_macros) {
    if (lowered == macro.name) {
      lowered = macro.expansion;
      break;
    }
  }
  std::vector<std::string_view> fields = zav_core::utf8::words(lowered);
  if (fields.size() != 5) {
    return Error(
        fmt::format("a cron expression has 5 fields (minute hour day month weekday); \"{}\" has {}",
                    trimmed, fields.size()));
  }

  // The weekday is read first, so its error wins over the others.
  CronSpec spec;
  // The range goes up to 7 so that Sunday can end a range, as in "5-7"; the loop below folds 7
  // into 0.
  ZAV_TRY_ASSIGN(spec.weekdays, parse_field(fields[4], 0, 7, k_weekday_names, "weekday"));
  ZAV_TRY_ASSIGN(spec.minutes, parse_field(fields[0], 0, 59, {}, "minute"));
  ZAV_TRY_ASSIGN(spec.hours, parse_field(fields[1], 0, 23, {}, "hour"));
  ZAV_TRY_ASSIGN(spec.days, parse_field(fields[2], 1, 31, {}, "day"));
  ZAV_TRY_ASSIGN(spec.months, parse_field(fields[3], 1, 12, k_month_names, "month"));
  for (uint32_t& w : spec.weekdays) {
    w %= 7;
  }
  // Folding breaks the order and can create duplicates: 5, 6, 7 becomes 5, 6, 0 and must return to
  // 0, 5, 6 for the binary search.
  sort_unique(spec.weekdays);
  // Taken from the field's text, because the list can't tell "*" from "1-31", and `day_selected`
  // treats the two differently.
  spec.day_any = is_any(fields[2]);
  spec.weekday_any = is_any(fields[4]);
  return spec;
}

// Gives the first match strictly after `start`, so passing a found time back in moves on to the
// next one. None means an invalid start, an empty list, or no match within the search span.
std::optional<LocalDateTime> next_after(const CronSpec& spec, const LocalDateTime& start) {
  if (!valid(start) || spec.minutes.empty() || spec.hours.empty() || spec.months.empty()) {
    return std::nullopt;
  }
  auto start_day = days_from_civil(start.year, start.month, start.day);
  if (!start_day) {
    return std::nullopt;
  }
  // Wall seconds count the local clock as if it had no offset, so they compare directly with
  // `wall` below; `start_instant` is the real moment.
  int64_t start_wall = *start_day * 86400 + start.hour * 3600 + start.minute * 60 + start.second;
  int64_t start_instant = unix_seconds(start);

  // A clock time no later than the start's (in whole seconds) is behind it,
  // and is passed over without asking the zone. Not when the clocks go back
  // within the day: from 01:45 in the first pass of a repeated hour, the
  // second 01:30 is still ahead. Then only clock times that even the smaller
  // offset puts at or before the start are passed over; the rest are left to
  // the comparison of instants.
  int64_t behind_up_to = start_wall;
  // With an offset of 7200 now and 3600 a day later, a start at 01:45 moves the limit back to
  // 00:45, so 01:30 is still tried.
  if (auto later = offset_at(start_instant + 86400); later && *later < start.utc_offset) {
    behind_up_to = start_instant + *later;
  }

  for (int64_t day = *start_day; day < *start_day + k_search_days; ++day) {
    NaiveDateTime date = civil_from_days(day);
    // The date is tested first, so days that don't match cost no zone lookup.
    if (!contains(spec.months, date.month) || !day_selected(spec, date.day, weekday_of_days(day))) {
      continue;
    }
    // Both lists ascend, so the candidates of a day come in clock order and the first to pass is
    // returned.
    for (uint32_t hour : spec.hours) {
      for (uint32_t minute : spec.minutes) {
        int64_t wall = day * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60;
        if (wall <= behind_up_to) {
          continue;
        }
        Placement placed = place(wall);
        if (placed.fit == Fit::out_of_range) {
          return std::nullopt;  // every later day is out of range too
        }
        // A clock time that the zone skips is passed over, not moved to a nearby time. The instant
        // test drops candidates that got past the wall-clock limit but aren't after the start.
        if (placed.fit == Fit::gap || placed.unix_seconds <= start_instant) {
          continue;
        }
        LocalDateTime found;
        static_cast<NaiveDateTime&>(found) = date;
        found.hour = hour;
        found.minute = minute;
        found.utc_offset = placed.utc_offset;
        return found;
      }
    }
  }
  // An expression such as "0 0 30 2 *" ends here after the full search, as no February has a 30th.
  return std::nullopt;
}

// Tries the shortest wording first, then a list of clock times, and gives none when neither fits.
// A schedule limited to some months has no wording.
std::optional<std::string> describe(const CronSpec& spec) {
  const auto& hours = spec.hours;
  const auto& minutes = spec.minutes;
  if (spec.months.size() != 12) {
    return std::nullopt;
  }
  if (spec.day_any && spec.weekday_any) {
    if (hours.size() == 24) {
      if (minutes.size() == 60) {
        return "Every minute";
      }
      if (minutes.size() == 1) {
        return minutes[0] == 0 ? std::string("Every hour")
                               : fmt::format("Every hour at :{:02}", minutes[0]);
      }
      if (auto step = even_spacing(minutes, 60)) {
        return fmt::format("Every {} minutes", *step);
      }
      return std::nullopt;
    }
    // Needs two hours at least: "@daily" is one hour a day and reads better
    // as "Daily at 12:00 AM" than "Every 24 hours".
    auto step = even_spacing(hours, 24);
    if (step && minutes.size() == 1) {
      return minutes[0] == 0 ? fmt::format("Every {} hours", *step)
                             : fmt::format("Every {} hours at :{:02}", *step, minutes[0]);
    }
  }
  // Each hour pairs with each minute, so two hours and two minutes make four times, the most that
  // are spelled out.
  if (hours.size() * minutes.size() > 4) {
    return std::nullopt;
  }
  auto days = describe_days(spec);
  if (!days) {
    return std::nullopt;
  }
  std::vector<std::string> times;
  // Hours outside and minutes inside keep the times in order: "0,30 9,17 * * *" reads 9:00 AM,
  // 9:30 AM, 5:00 PM and 5:30 PM.
  for (uint32_t hour : hours) {
    for (uint32_t minute : minutes) {
      times.push_back(clock_time(hour, minute));
    }
  }
  return fmt::format("{} at {}", *days, join_with_and(times));
}

std::string human_time(const NaiveDateTime& t, int64_t current_year) {
  // Weekdays repeat every 400 years (146,097 days, a whole number of weeks),
  // so any year has a stand-in close to 1970.
  int64_t stand_in = 2000 + (t.year % 400 + 400) % 400;
  // A date that can't be converted falls back to day 0, 1 January 1970, so the text is still built
  // but with that day's weekday.
  uint32_t weekday = weekday_of_days(days_from_civil(stand_in, t.month, t.day).value_or(0));
  std::string_view month = t.month >= 1 && t.month <= 12 ? k_month_short[t.month - 1] : "?";
  std::string date = fmt::format("{} {} {}", k_weekday_short[weekday], month, t.day);
  // The year appears only when it differs from the current one: "Mon Jan 5 at 9:00 AM", or "Mon
  // Jan 5 2026 at 9:00 AM" seen from another year.
  if (t.year != current_year) {
    date += fmt::format(" {:04}", t.year);
  }
  return fmt::format("{} at {}", date, clock_time(t.hour, t.minute));
}

std::string human_time(const LocalDateTime& t) {
  auto today = local_date_time(zav_core::now_ms());
  // When the present can't be turned into a local date, the time's own year is used, which leaves
  // the year out of the text.
  return human_time(t, today ? today->year : t.year);
}

}  // namespace zavd::cron
