#pragma once
// Timetables of schedules (ScheduleWhen: once, every N minutes, or a cron
// expression): their wording for people, the arithmetic of their next run,
// the preview a client shows while the owner edits one, and the title a
// schedule gets from its prompt.
//
// Plain functions without state; any thread may call them. Results depend on
// the arguments and the local zone (cron times, the wording of "once"), and
// the wording of "once" on today's year.

#include "protocol/results.hpp"
#include "protocol/stored.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavd::schedules {

// "Once, Tue Mar 4 at 9:05 AM", "Every 2 hours", "Weekdays at 9:30 AM", …;
// "Cron {expr}" for an expression without a short wording or one that does
// not parse. Never fails.
std::string describe(const zav_protocol::types::ScheduleWhen& when);

// The next run after `now` (milliseconds since the Unix epoch): "once" runs at
// its time while that is still ahead; "every" runs on the grid anchor,
// anchor + period, … at the first point strictly after `now` (the anchor
// itself while `now` is before it), missed points never made up; "cron" at
// the next local minute the expression selects after `now`, the anchor
// unused. None when there is no such run, a grid point beyond the 64-bit
// range included. Fails, with an error of kind invalid whose message is for
// people, for "every" 0 minutes, an expression that does not parse, and a
// `now` with no local date-time.
zav_core::Result<std::optional<int64_t>> next_run(const zav_protocol::types::ScheduleWhen& when,
                                                  int64_t anchor, int64_t now);

// None when the timetable can be saved; else why not, as an error of kind
// invalid ("pick at least 1 minute", or the cron parser's text).
std::optional<zav_core::Error> check(const zav_protocol::types::ScheduleWhen& when);

// Up to three run times from `now` on, the wording, and why there are none.
zav_protocol::types::SchedulePreview preview(const zav_protocol::types::ScheduleWhen& when,
                                             int64_t now);

// The title of a schedule saved without one: the first line of the (trimmed)
// prompt, trimmed, cut to 60 characters with "…" added when it was longer.
std::string default_title(std::string_view prompt);

}  // namespace zavd::schedules
