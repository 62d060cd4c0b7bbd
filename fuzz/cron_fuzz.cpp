// Feeds arbitrary expressions and start times to the cron module and aborts
// when one of its promises breaks:
// - nothing throws or crashes, whatever the text or the start;
// - a refused expression fails with one of the six error texts;
// - a parsed expression's lists are non-empty, sorted, free of duplicates and
//   inside their fields' bounds, with weekdays 0–6;
// - a wording, when there is one, is non-empty;
// - a next run is a selected minute strictly after the start, at most 1,829
//   days on, with the offset in force at its instant, and is the later
//   instant of its clock time; when it lies within three hours of the start,
//   no selected instant comes between them.
//
// Input: an optional first line "Z MS", where Z (any byte) picks a zone and MS
// is a signed decimal start in milliseconds; the rest is the expression.
// Without a newline the whole input is the expression, started in New York
// inside the first pass of the hour repeated on 7 November 2027.

#include "zavd/cron/cron.hpp"
#include "zavd/cron/local_time.hpp"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cron = zavd::cron;

[[noreturn]] void violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %.*s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) {
    violated(what, detail);
  }
}

// New York and London shift by an hour, Lord Howe by half an hour.
constexpr std::array<const char*, 4> k_zones = {"America/New_York", "UTC", "Australia/Lord_Howe",
                                                "Europe/London"};
constexpr int64_t k_default_start_ms = 1825567500000;  // 2027-11-07 01:45 EDT

void use_zone(const char* zone) {
  // tzset reads the zone file again only when TZ changes.
  setenv("TZ", zone, 1);
  tzset();
}

// A signed decimal, saturating at the ends of 64 bits; 0 when there is none.
int64_t read_ms(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      break;
    }
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, c - '0', &value)) {
      return negative ? INT64_MIN : INT64_MAX;
    }
  }
  return negative ? -value : value;
}

void check_error(std::string_view message) {
  constexpr std::string_view k_fields = "a cron expression has 5 fields";
  bool known = message.starts_with(k_fields) || message.ends_with("\" isn't a valid step") ||
               message == "a step of 0 never runs" || message.ends_with(" runs backwards") ||
               message.starts_with("\"") || message.find(" is out of range (") != message.npos;
  check(known, "error outside the six texts", message);
}

void check_list(const std::vector<uint32_t>& list, uint32_t lo, uint32_t hi, const char* name) {
  check(!list.empty(), "empty list", name);
  check(std::is_sorted(list.begin(), list.end()) &&
            std::adjacent_find(list.begin(), list.end()) == list.end(),
        "list unsorted or with duplicates", name);
  check(list.front() >= lo && list.back() <= hi, "value out of bounds", name);
}

bool has(const std::vector<uint32_t>& list, uint32_t v) {
  return std::binary_search(list.begin(), list.end(), v);
}

// Whether the local minute `t` is one `spec` selects, by the day rule.
bool selects(const cron::CronSpec& spec, const cron::NaiveDateTime& t) {
  if (t.second != 0 || t.nanosecond != 0 || !has(spec.minutes, t.minute) ||
      !has(spec.hours, t.hour) || !has(spec.months, t.month)) {
    return false;
  }
  auto days = cron::days_from_civil(t.year, t.month, t.day);
  uint32_t weekday = cron::weekday_of_days(days.value_or(0));
  if (spec.day_any) {
    return spec.weekday_any || has(spec.weekdays, weekday);
  }
  return has(spec.days, t.day) || (!spec.weekday_any && has(spec.weekdays, weekday));
}

std::string describe_time(const cron::LocalDateTime& t) {
  char text[96];
  std::snprintf(text, sizeof text, "%lld-%02u-%02u %02u:%02u:%02u%+d",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                t.utc_offset);
  return text;
}

void check_next(const cron::CronSpec& spec, int64_t start_ms) {
  auto start = cron::local_date_time(start_ms);
  if (!start) {
    return;
  }
  auto next = cron::next_after(spec, *start);
  if (!next) {
    return;
  }
  std::string shown = describe_time(*next);
  check(selects(spec, *next), "next run not selected", shown);
  int64_t at = cron::unix_seconds(*next);
  int64_t start_s = start_ms / 1000 - (start_ms % 1000 < 0 ? 1 : 0);
  check(at > start_s, "next run not after the start", shown);
  check(cron::offset_at(at) == next->utc_offset, "next run with the wrong offset", shown);
  check(cron::resolve(*next) == next, "next run not the later instant of its time", shown);
  auto start_day = cron::days_from_civil(start->year, start->month, start->day);
  auto next_day = cron::days_from_civil(next->year, next->month, next->day);
  check(start_day && next_day && *next_day - *start_day <= 1829, "next run past the search", shown);
  check(!cron::human_time(*next, next->year).empty(), "empty human time", shown);

  // Nothing selected between the start and a close next run (whose minutes
  // are still whole milliseconds in 64 bits).
  if (at - start_s <= 3 * 3600 && at <= INT64_MAX / 1000) {
    for (int64_t t = start_s - ((start_s % 60) + 60) % 60; t < at; t += 60) {
      if (t <= start_s) {
        continue;
      }
      auto local = cron::local_date_time(t * 1000);
      if (local && selects(spec, *local) && cron::resolve(*local) == local) {
        violated("a selected minute before the next run", describe_time(*local) + " < " + shown);
      }
    }
  }
}

void run(std::string_view input) {
  int64_t start_ms = k_default_start_ms;
  const char* zone = k_zones[0];
  std::string_view text = input;
  if (size_t newline = input.find('\n'); newline != std::string_view::npos) {
    std::string_view header = input.substr(0, newline);
    text = input.substr(newline + 1);
    if (!header.empty()) {
      zone = k_zones[static_cast<unsigned char>(header[0]) % k_zones.size()];
      start_ms = read_ms(header.substr(std::min<size_t>(2, header.size())));
    }
  }
  use_zone(zone);

  auto parsed = cron::parse(text);
  if (!parsed.ok()) {
    check_error(parsed.error().message());
    return;
  }
  const cron::CronSpec& spec = *parsed;
  check_list(spec.minutes, 0, 59, "minutes");
  check_list(spec.hours, 0, 23, "hours");
  check_list(spec.days, 1, 31, "days");
  check_list(spec.months, 1, 12, "months");
  check_list(spec.weekdays, 0, 6, "weekdays");
  if (auto wording = cron::describe(spec)) {
    check(!wording->empty(), "empty wording", text);
  }
  check_next(spec, start_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    violated("exception thrown", e.what());
  } catch (...) {
    violated("exception thrown", "not a std::exception");
  }
  return 0;
}
