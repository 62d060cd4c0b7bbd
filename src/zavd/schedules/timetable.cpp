/*
 * Turns a schedule's rule into wording, a next run time and a verdict on whether it can be saved.
 * Each of these branches on the kind of rule: a single time is compared with now, an interval
 * becomes arithmetic on a millisecond grid, and a cron expression is parsed afresh and searched in
 * local time. The preview chains all three: the check first, then repeated next runs, then the
 * wording. Nothing is kept between calls.
 */
#include "zavd/schedules/timetable.hpp"

#include "zav_core/utf8.hpp"
#include "zavd/cron/cron.hpp"
#include "zavd/cron/local_time.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace zavd::schedules {

namespace {

using zav_core::Error;
using zav_core::Result;
using zav_protocol::types::ScheduleWhen;

constexpr int64_t k_minute_ms = 60'000;
constexpr size_t k_title_chars = 60;

std::string describe_every(uint32_t minutes) {
  if (minutes == 1) {
    return "Every minute";
  }
  // Days are tried before hours because a multiple of 1440 is also one of 60: 2880 reads "Every 2
  // days", not "Every 48 hours", while 90 stays "Every 90 minutes".
  if (minutes % 1440 == 0) {
    return minutes == 1440 ? "Every day" : fmt::format("Every {} days", minutes / 1440);
  }
  if (minutes % 60 != 0) {
    return fmt::format("Every {} minutes", minutes);
  }
  return minutes == 60 ? "Every hour" : fmt::format("Every {} hours", minutes / 60);
}

// The first point of the grid anchor + k × period (k ≥ 0) strictly after
// `now`. The distance and the product are taken in unsigned 64 bits and the
// sum checked, so no input overflows; a point past the top of the range is
// none.
std::optional<int64_t> grid_point_after(int64_t anchor, int64_t period, int64_t now) {
  // Also keeps the subtraction below from going negative.
  if (now < anchor) {
    return anchor;
  }
  // Exact: the true distance lies in [0, 2^64).
  const uint64_t distance = static_cast<uint64_t>(now) - static_cast<uint64_t>(anchor);
  // Adding 1 makes the point strictly later than now: with anchor 0 and period 60,000, now 119,999
  // gives 2 steps (120,000) and now 120,000 gives 3 (180,000). The period must not be zero;
  // next_run refuses that first.
  const uint64_t steps = distance / static_cast<uint64_t>(period) + 1;
  uint64_t offset = 0;
  int64_t point = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(period), steps, &offset) ||
      __builtin_add_overflow(anchor, offset, &point)) {
    return std::nullopt;
  }
  return point;
}

Result<std::optional<int64_t>> next_cron(const std::string& expr, int64_t now) {
  auto spec = cron::parse(expr);
  if (!spec.ok()) {
    return Error::invalid(spec.error().message());
  }
  auto start = cron::local_date_time(now);
  if (!start) {
    return Error::invalid("that time doesn't exist here");
  }
  auto found = cron::next_after(*spec, *start);
  if (!found) {
    // An expression that parses but selects no later time is a successful none, not an error, so
    // callers can word the two differently.
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(cron::unix_ms(*found));
}

}  // namespace

std::string describe(const ScheduleWhen& when) {
  return std::visit(
      [](const auto& rule) -> std::string {
        using T = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<T, ScheduleWhen::Once>) {
          auto local = cron::local_date_time(rule.at);
          return local ? "Once, " + cron::human_time(*local) : "Once";
        } else if constexpr (std::is_same_v<T, ScheduleWhen::Every>) {
          return describe_every(rule.minutes);
        } else {
          if (auto spec = cron::parse(rule.expr); spec.ok()) {
            if (auto wording = cron::describe(*spec)) {
              return *wording;
            }
          }
          return fmt::format("Cron {}", zav_core::utf8::trim(rule.expr));
        }
      },
      when.rule);
}

Result<std::optional<int64_t>> next_run(const ScheduleWhen& when, int64_t anchor, int64_t now) {
  if (const auto* once = std::get_if<ScheduleWhen::Once>(&when.rule)) {
    // A time equal to now counts as passed.
    return now < once->at ? std::optional<int64_t>(once->at) : std::nullopt;
  }
  if (const auto* every = std::get_if<ScheduleWhen::Every>(&when.rule)) {
    // At most 4,294,967,295 × 60,000, well inside 64 bits.
    const int64_t period = static_cast<int64_t>(every->minutes) * k_minute_ms;
    // Repeats the test in check because resuming a stored schedule comes here without calling it,
    // and a zero period would divide by zero in the grid arithmetic.
    if (period == 0) {
      return Error::invalid("pick at least 1 minute");
    }
    return grid_point_after(anchor, period, now);
  }
  return next_cron(std::get<ScheduleWhen::Cron>(when.rule).expr, now);
}

// A single time already in the past is accepted here; only next_run, which knows the time, finds
// it.
std::optional<Error> check(const ScheduleWhen& when) {
  if (const auto* every = std::get_if<ScheduleWhen::Every>(&when.rule)) {
    if (every->minutes == 0) {
      return Error::invalid("pick at least 1 minute");
    }
  } else if (const auto* cron = std::get_if<ScheduleWhen::Cron>(&when.rule)) {
    if (auto spec = cron::parse(cron->expr); !spec.ok()) {
      return Error::invalid(spec.error().message());
    }
  }
  return std::nullopt;
}

zav_protocol::types::SchedulePreview preview(const ScheduleWhen& when, int64_t now) {
  zav_protocol::types::SchedulePreview out;
  if (auto refused = check(when)) {
    out.error = refused->message();
    return out;
  }
  // Only this moves on; the anchor stays at now, so every 30 minutes gives now plus 30, 60 and 90.
  // A single time yields one entry, since it is not after itself.
  int64_t from = now;
  while (out.next.size() < 3) {
    auto next = next_run(when, now, from);
    if (!next.ok() || !next->has_value()) {
      break;
    }
    from = **next;
    out.next.push_back(from);
  }
  if (out.next.empty()) {
    out.error = std::holds_alternative<ScheduleWhen::Once>(when.rule)
                    ? "That time has already passed."
                    : "That never comes round.";
  }
  out.summary = describe(when);
  return out;
}

std::string default_title(std::string_view prompt) {
  std::string_view line = prompt.substr(0, prompt.find('\n'));
  // The line is shorter than the prompt only when a newline was found, so the carriage return
  // dropped is half of a line ending.
  if (line.size() < prompt.size() && line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  line = zav_core::utf8::trim(line);
  std::string title(zav_core::utf8::cut(line, k_title_chars));
  // Sizes are in bytes, but a shorter result still means that characters were cut.
  if (title.size() < line.size()) {
    title += "\u2026";
  }
  return title;
}

}  // namespace zavd::schedules
