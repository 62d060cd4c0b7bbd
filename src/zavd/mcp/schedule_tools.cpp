/*
 * Carries out the schedule tools: it turns the model's loosely typed arguments into the fields
 * that schedules::save takes, and schedules back into JSON rows. schedule_task and update_schedule
 * share schedule_from_args, which reads the stored schedule if there is an id, runs the steps of a
 * ScheduleEdit over it, saves, and answers with the saved row. Times typed as text go through
 * parse_local_time, which tries a form with a UTC offset first and then a local one, both read
 * with Cursor. The remaining tools pass an id or nothing to the schedules functions and word the
 * result.
 */
#include "zavd/mcp/schedule_tools.hpp"

#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/cron/cron.hpp"
#include "zavd/cron/local_time.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/schedules/runs.hpp"
#include "zavd/schedules/schedules.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace zavd::mcp {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_protocol::json::member;
using zav_protocol::types::Schedule;
using zav_protocol::types::ScheduleWhen;

namespace {

constexpr int64_t k_minute_ms = 60'000;
// The largest count the saved 32-bit fields can hold; larger arguments are lowered to it before
// the cast.
constexpr uint64_t k_u32_max = std::numeric_limits<uint32_t>::max();

// Reads a typed time left to right; every read moves past what it took.
class Cursor {
 public:
  // Keeps a view, not a copy, so the text must outlive the cursor.
  explicit Cursor(std::string_view text) : m_text(text) {}

  bool done() const { return m_at == m_text.size(); }
  // On a mismatch or at the end nothing moves, which is what lets callers chain alternatives such
  // as take('T') || take(' ').
  bool take(char c) {
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  // A number of `least` to `most` ASCII digits.
  std::optional<uint32_t> number(size_t least, size_t most) {
    // Digits are counted ahead of the cursor, so a failed read leaves it where it was. number(1,
    // 2) on "9:05" gives 9 and stops at the colon; on "123" it gives 12 and leaves the "3" for the
    // next read to refuse. Callers ask for at most four digits, so `value` cannot overflow.
    size_t n = 0;
    uint32_t value = 0;
    while (n < most && m_at + n < m_text.size() && m_text[m_at + n] >= '0' &&
           m_text[m_at + n] <= '9') {
      value = value * 10 + static_cast<uint32_t>(m_text[m_at + n] - '0');
      ++n;
    }
    if (n < least) {
      return std::nullopt;
    }
    m_at += n;
    return value;
  }
  // The milliseconds of a fraction's digits (at least one), the rest dropped.
  std::optional<uint32_t> fraction_ms() {
    uint32_t ms = 0;
    size_t n = 0;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      if (n < 3) {
        ms = ms * 10 + static_cast<uint32_t>(m_text[m_at] - '0');
      }
      // Digits after the third are still passed over, so that the offset is what comes next.
      // ".123456" gives 123.
      ++n;
      ++m_at;
    }
    if (n == 0) {
      return std::nullopt;
    }
    // Scales a short fraction up to thousandths: ".5" is read as 5 and becomes 500, ".25" becomes
    // 250.
    for (; n < 3; ++n) {
      ms *= 10;
    }
    return ms;
  }

 private:
  std::string_view m_text;
  size_t m_at = 0;
};

// What both readers hand to parse_local_time: the clock time as it was typed, not yet moved to
// UTC. read_local leaves `ms`, `leap_second` and `offset` at their starting values.
struct Written {
  cron::NaiveDateTime time;
  uint32_t ms = 0;
  // When set, time.second holds 59 and the missing second is added during conversion.
  bool leap_second = false;
  std::optional<int32_t> offset;  // seconds east of UTC, when the text gave one
};

// `field_digits` is the fewest digits a month or day may have: 2 for RFC 3339, 1 for the local
// form, which so accepts "2025-3-7". Ranges are not checked here, so a month of 13 gets through;
// the callers run cron::valid once the time of day is filled in too.
bool read_date(Cursor& in, cron::NaiveDateTime& t, size_t field_digits) {
  auto year = in.number(4, 4);
  if (!year || !in.take('-')) {
    return false;
  }
  auto month = in.number(field_digits, 2);
  if (!month || !in.take('-')) {
    return false;
  }
  auto day = in.number(field_digits, 2);
  if (!day) {
    return false;
  }
  t.year = *year;
  t.month = *month;
  t.day = *day;
  return true;
}

// RFC 3339 with its offset.
std::optional<Written> read_rfc3339(std::string_view text) {
  Cursor in(text);
  Written w;
  if (!read_date(in, w.time, 2) || !(in.take('T') || in.take('t') || in.take(' '))) {
    return std::nullopt;
  }
  auto hour = in.number(2, 2);
  // Each read runs only if the one before it succeeded, so the single test of `second` below
  // covers all three fields and both colons.
  auto minute = hour && in.take(':') ? in.number(2, 2) : std::nullopt;
  auto second = minute && in.take(':') ? in.number(2, 2) : std::nullopt;
  if (!second) {
    return std::nullopt;
  }
  w.time.hour = *hour;
  w.time.minute = *minute;
  // A leap second reads as the last second of its minute plus one.
  w.leap_second = *second == 60;
  w.time.second = w.leap_second ? 59 : *second;
  if (in.take('.')) {
    auto ms = in.fraction_ms();
    if (!ms) {
      return std::nullopt;
    }
    w.ms = *ms;
  }
  if (in.take('Z') || in.take('z')) {
    w.offset = 0;
  } else {
    const bool plus = in.take('+');
    // With neither "Z" nor a sign there is no offset, and the text is left for read_local to try.
    if (!plus && !in.take('-')) {
      return std::nullopt;
    }
    auto hours = in.number(2, 2);
    auto minutes = hours && in.take(':') ? in.number(2, 2) : std::nullopt;
    if (!minutes || *hours > 23 || *minutes > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds, and "-05:00" gives -18000.
    const int32_t seconds = static_cast<int32_t>(*hours * 3600 + *minutes * 60);
    w.offset = plus ? seconds : -seconds;
  }
  // Text left over after the offset refuses the whole string.
  if (!in.done() || !cron::valid(w.time)) {
    return std::nullopt;
  }
  return w;
}

// "%Y-%m-%d %H:%M", the same with "T", and both with ":%S": a local time.
std::optional<Written> read_local(std::string_view text) {
  Cursor in(text);
  Written w;
  // Looser than RFC 3339: one-digit fields are fine, as in "2025-3-7 9:05", and the seconds may be
  // left out.
  if (!read_date(in, w.time, 1) || !(in.take(' ') || in.take('T'))) {
    return std::nullopt;
  }
  auto hour = in.number(1, 2);
  auto minute = hour && in.take(':') ? in.number(1, 2) : std::nullopt;
  if (!minute) {
    return std::nullopt;
  }
  w.time.hour = *hour;
  w.time.minute = *minute;
  if (in.take(':')) {
    auto second = in.number(1, 2);
    if (!second) {
      return std::nullopt;
    }
    w.time.second = *second;
  }
  // Leftover text is refused here as well, so a local time with a fraction, such as "09:00:00.5",
  // is not accepted.
  if (!in.done() || !cron::valid(w.time)) {
    return std::nullopt;
  }
  return w;
}

// Gives null both for a missing time and for one that has no local date and time to show.
json::Value local_text(std::optional<int64_t> ms) {
  if (!ms) {
    return nullptr;
  }
  auto local = cron::local_date_time(*ms);
  return local ? json::Value(cron::human_time(*local)) : json::Value();
}

template <typename T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

// A text argument counts only when it is a string with more than blanks.
std::optional<std::string> text_argument(const json::Value& arguments, const char* key) {
  const json::Value m = member(arguments, key);
  if (!m.is_string()) {
    return std::nullopt;
  }
  const std::string_view trimmed = zav_core::utf8::trim(m.get_ref<const std::string&>());
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

// A string argument trimmed, blank included; none for any other value.
std::optional<std::string> string_argument(const json::Value& arguments, const char* key) {
  const json::Value m = member(arguments, key);
  if (!m.is_string()) {
    return std::nullopt;
  }
  return std::string(zav_core::utf8::trim(m.get_ref<const std::string&>()));
}

// The timetable the arguments name, none when they name none.
std::optional<std::variant<ScheduleWhen, ToolError>> timetable(const json::Value& arguments,
                                                               int64_t now) {
  // The tests run in a fixed order and the first argument found decides; later ones are not even
  // read. The cron expression is passed on unchecked.
  if (auto expr = text_argument(arguments, "cron")) {
    return ScheduleWhen{ScheduleWhen::Cron{*expr}};
  }
  if (auto minutes = whole_number(arguments, "every_minutes")) {
    // Lowered before the cast, which would otherwise wrap: 5,000,000,000 would turn into
    // 705,032,704 instead of 4,294,967,295.
    return ScheduleWhen{ScheduleWhen::Every{static_cast<uint32_t>(std::min(*minutes, k_u32_max))}};
  }
  if (auto minutes = whole_number(arguments, "in_minutes")) {
    // Checked: a huge count would otherwise wrap to a time in the past.
    int64_t delay = 0;
    int64_t at = 0;
    // The order matters, as || stops at the first failure: the count must be known to fit a signed
    // 64-bit number before it is cast, then it is multiplied, then added to `now`. A count of 5
    // gives a delay of 300,000 ms.
    if (*minutes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_mul_overflow(static_cast<int64_t>(*minutes), k_minute_ms, &delay) ||
        __builtin_add_overflow(now, delay, &at)) {
      return ToolError{"in_minutes is too large"};
    }
    return ScheduleWhen{ScheduleWhen::Once{at}};
  }
  if (auto text = text_argument(arguments, "at")) {
    auto at = parse_local_time(*text);
    if (auto* error = std::get_if<ToolError>(&at)) {
      return *error;
    }
    return ScheduleWhen{ScheduleWhen::Once{std::get<int64_t>(at)}};
  }
  return std::nullopt;
}

ToolError operation_error(const zav_core::Error& error) { return ToolError{error.one_line()}; }

// The schedule `id` names, from the list; none without an id.
net::awaitable<std::variant<std::optional<Schedule>, ToolError>> existing_schedule(
    const ToolCall& call, std::optional<std::string> id) {
  std::optional<Schedule> existing;
  if (id) {
    auto shared = call.state;
    auto listed = co_await schedules::list(std::move(shared));
    if (!listed.ok()) {
      co_return operation_error(listed.error());
    }
    for (auto& schedule : *listed) {
      if (schedule.id == *id) {
        existing = std::move(schedule);
        break;
      }
    }
    // An id that matches nothing is an error, so an empty result tells the caller that no id was
    // given.
    if (!existing) {
      co_return ToolError{fmt::format("no schedule {}; list_schedules shows them", *id)};
    }
  }
  co_return existing;
}

// The listed agent with the id `wanted`, else the first named `wanted` in any
// case; null for none.
const json::Value* find_agent(const std::vector<json::Value>& listed, const std::string& wanted) {
  const std::string lowered = zav_core::utf8::to_lower(wanted);
  for (const auto& candidate : listed) {
    const json::Value candidate_id = member(candidate, "id");
    const json::Value name = member(candidate, "name");
    if ((candidate_id.is_string() && candidate_id.get_ref<const std::string&>() == wanted) ||
        (name.is_string() &&
         zav_core::utf8::to_lower(name.get_ref<const std::string&>()) == lowered)) {
      // Points into the caller's vector, so it holds only as long as that vector does.
      return &candidate;
    }
  }
  return nullptr;
}

// One schedule_task or update_schedule call's arguments read onto the
// fields to save, each step keeping the existing schedule's value for what
// the arguments leave out. The steps run in the order their errors are
// answered; `call` and `arguments` are schedule_from_args's, which keeps
// this alive across the steps it co_awaits.
struct ScheduleEdit {
  const ToolCall& call;
  const json::Value& arguments;
  std::optional<Schedule> existing;
  // Filled step by step and moved into the save at the end, so an edit serves for one attempt.
  zav_protocol::params::ScheduleSaveParams params;

  // Without a timetable in the arguments, an update keeps the stored one and a new schedule is
  // refused.
  std::optional<ToolError> read_when() {
    auto when = timetable(arguments, call.state->clock().wall_ms());
    if (when) {
      if (auto* error = std::get_if<ToolError>(&*when)) {
        return *error;
      }
      params.when = std::get<ScheduleWhen>(*when);
    } else if (existing) {
      params.when = existing->when;
    } else {
      return ToolError{"say when: cron, every_minutes, at or in_minutes"};
    }
    return std::nullopt;
  }

  // Where the runs go: a thread or an agent; naming one drops the other.
  net::awaitable<std::optional<ToolError>> read_target() {
    // The stored target is copied first, so the code below has just to overwrite one side and
    // clear the other.
    if (existing) {
      params.agent_id = existing->agent_id;
      params.thread_id = existing->thread_id;
    }
    if (auto thread = text_argument(arguments, "thread_id")) {
      if (*thread == "this") {
        auto own = co_await this_thread(call);
        if (!own) {
          co_return ToolError{"this conversation has no thread yet"};
        }
        *thread = *own;
      }
      params.thread_id = *thread;
      params.agent_id.reset();
    }
    // Read after the thread, so when both are given the agent wins and the thread is dropped. When
    // neither is given and nothing is stored, both stay unset and no error is raised here.
    if (auto agent = text_argument(arguments, "agent")) {
      auto listed = co_await agents(call);
      if (auto* error = std::get_if<ToolError>(&listed)) {
        co_return *error;
      }
      const json::Value* chosen = find_agent(std::get<std::vector<json::Value>>(listed), *agent);
      if (!chosen) {
        co_return ToolError{fmt::format("no agent called {}; list_agents shows them", *agent)};
      }
      const json::Value chosen_id = member(*chosen, "id");
      params.agent_id =
          chosen_id.is_string() ? std::optional(chosen_id.get<std::string>()) : std::nullopt;
      params.thread_id.reset();
    }
    co_return std::nullopt;
  }

  net::awaitable<std::optional<ToolError>> read_project() {
    if (existing) {
      params.project_id = existing->project_id;
    }
    // A blank project counts as left out, so it does not remove the stored one.
    if (auto project = text_argument(arguments, "project")) {
      auto resolved = co_await resolve_project(call, *project);
      if (auto* error = std::get_if<ToolError>(&resolved)) {
        co_return *error;
      }
      params.project_id = std::get<std::string>(resolved);
    }
    co_return std::nullopt;
  }

  void read_paused() {
    const json::Value paused = member(arguments, "paused");
    // Turns "paused" into its opposite, "enabled". A value that is not a boolean, such as "yes",
    // counts as left out: an update then keeps the stored state and a new schedule starts enabled.
    params.enabled = paused.is_boolean() ? !paused.get<bool>()
                     : existing          ? existing->enabled
                                         : true;
  }

  // When the schedule ends: a time, a number of runs, a condition.
  std::optional<ToolError> read_limits() {
    if (existing) {
      params.ends_at = existing->ends_at;
      params.max_runs = existing->max_runs;
      params.stop_when = existing->stop_when;
    }
    // Here blank and missing differ: a blank "until" removes the end time, a missing one keeps
    // what was copied above.
    if (auto until = string_argument(arguments, "until")) {
      if (until->empty()) {
        params.ends_at.reset();
      } else {
        auto at = parse_local_time(*until);
        if (auto* error = std::get_if<ToolError>(&at)) {
          return *error;
        }
        params.ends_at = std::get<int64_t>(at);
      }
    }
    if (auto runs = whole_number(arguments, "max_runs")) {
      // 0 means no limit and is saved as none. Other counts are lowered to fit 32 bits.
      params.max_runs = *runs == 0
                            ? std::nullopt
                            : std::optional(static_cast<uint32_t>(std::min(*runs, k_u32_max)));
    }
    if (auto stop = string_argument(arguments, "stop_when")) {
      params.stop_when = stop->empty() ? std::nullopt : std::optional(*stop);
    }
    return std::nullopt;
  }

  // The title, the prompt (required for a new schedule) and the folder.
  std::optional<ToolError> read_texts() {
    // A new schedule without a title is no error; the field is just not set. A blank title on an
    // update keeps the old one.
    if (auto title = text_argument(arguments, "title")) {
      params.title = *title;
    } else if (existing) {
      params.title = existing->title;
    }
    if (auto prompt = text_argument(arguments, "prompt")) {
      params.prompt = *prompt;
    } else if (existing) {
      params.prompt = existing->prompt;
    } else {
      return ToolError{"prompt is required"};
    }
    if (auto folder = text_argument(arguments, "folder")) {
      params.cwd = *folder;
    } else if (existing) {
      params.cwd = existing->cwd;
    }
    return std::nullopt;
  }
};

}  // namespace

std::variant<int64_t, ToolError> parse_local_time(std::string_view text) {
  // Tried first because an offset fixes the moment whatever zone this machine is in.
  if (auto w = read_rfc3339(text)) {
    const auto days = cron::days_from_civil(w->time.year, w->time.month, w->time.day);
    // The offset is seconds east of UTC, so it is subtracted: 12:00 at +02:00 is 43,200 - 7,200 =
    // 36,000 seconds into the day, or 10:00 UTC. `days` is used without a test because
    // read_rfc3339 returned only what cron::valid accepted.
    const int64_t seconds = *days * 86'400 + w->time.hour * 3600 + w->time.minute * 60 +
                            w->time.second + (w->leap_second ? 1 : 0) - *w->offset;
    return seconds * 1000 + w->ms;
  }
  auto w = read_local(text);
  if (!w) {
    return ToolError{fmt::format("couldn't read the time \"{}\"; use YYYY-MM-DD HH:MM", text)};
  }
  const auto days = cron::days_from_civil(w->time.year, w->time.month, w->time.day);
  // Here the seconds still count by the local clock; place finds the real moment they stand for in
  // the machine's zone.
  const auto placed =
      cron::place(*days * 86'400 + w->time.hour * 3600 + w->time.minute * 60 + w->time.second);
  switch (placed.fit) {
    case cron::Fit::exists:
      return placed.unix_seconds * 1000;
    // When clocks go from 02:00 straight to 03:00, a time like 02:30 does not occur that day. It
    // is answered with its own message, because the format was right and repeating the format hint
    // would mislead.
    case cron::Fit::gap:
      return ToolError{fmt::format("{} doesn't exist here (a daylight-saving jump)", text)};
    case cron::Fit::out_of_range:
      break;
  }
  return ToolError{fmt::format("couldn't read the time \"{}\"; use YYYY-MM-DD HH:MM", text)};
}

// Unset fields are written as null rather than left out, so all rows have the same keys. `now`
// serves just to word how long ago the last run was. Both the list and the answer to a save use
// this, so a change shows in both.
json::Value schedule_row(const Schedule& schedule, int64_t now) {
  json::Value row = json::Value::object();
  row["schedule_id"] = schedule.id;
  row["title"] = schedule.title;
  row["when"] = schedule.summary;
  row["paused"] = !schedule.enabled;
  row["next_run"] = local_text(schedule.next_run_at);
  row["runs_in"] = schedule.thread_id ? "the same thread each time" : "a new thread each time";
  row["thread_id"] = or_null(schedule.thread_id);
  row["agent_id"] = or_null(schedule.agent_id);
  row["folder"] = or_null(schedule.cwd);
  row["last_run"] =
      schedule.last_run_at ? json::Value(ago(now, *schedule.last_run_at)) : json::Value();
  row["last_status"] = schedule.last_status
                           ? json::Value(std::string(schedule.last_status->wire_name()))
                           : json::Value();
  row["last_error"] = or_null(schedule.last_error);
  row["last_thread_id"] = or_null(schedule.last_thread_id);
  row["until"] = local_text(schedule.ends_at);
  row["max_runs"] = or_null(schedule.max_runs);
  row["runs_so_far"] = schedule.run_count;
  row["stop_when"] = or_null(schedule.stop_when);
  row["finished"] = or_null(schedule.ended);
  row["failures_in_a_row"] = schedule.fail_streak;
  row["prompt"] = clip(schedule.prompt, 600);
  return row;
}

net::awaitable<ToolOutcome> schedule_from_args(const ToolCall& call, std::optional<std::string> id,
                                               const json::Value& arguments) {
  // An update keeps what the arguments leave out from the schedule as read,
  // so it is saved only if nobody changed the schedule since; otherwise it is
  // made again from a fresh reading.
  constexpr int k_attempts = 3;
  // No end condition is needed: every path through the body returns, except a busy save before the
  // last attempt.
  for (int attempt = 1;; ++attempt) {
    auto found = co_await existing_schedule(call, id);
    if (auto* error = std::get_if<ToolError>(&found)) {
      co_return *error;
    }
    // Made anew in each round, because the save moves `params` out and the steps must start from
    // the schedule just read.
    ScheduleEdit edit{call, arguments, std::get<std::optional<Schedule>>(std::move(found)), {}};
    if (auto error = edit.read_when()) {
      co_return *error;
    }
    auto targeted = co_await edit.read_target();
    if (targeted) {
      co_return *targeted;
    }
    auto placed = co_await edit.read_project();
    if (placed) {
      co_return *placed;
    }
    edit.read_paused();
    if (auto error = edit.read_limits()) {
      co_return *error;
    }
    // Without an id this stays empty, which is how a new schedule differs from an update.
    edit.params.id = id;
    if (auto error = edit.read_texts()) {
      co_return *error;
    }

    auto shared = call.state;
    auto saved = co_await schedules::save(std::move(shared), std::move(edit.params), edit.existing);
    if (!saved.ok()) {
      // Busy is retried only for an update, where reading again can help. After the third attempt
      // it is answered like any other error.
      if (edit.existing && saved.error().kind() == zav_core::ErrorKind::busy &&
          attempt < k_attempts) {
        continue;
      }
      co_return operation_error(saved.error());
    }
    // The clock is read again, since the steps before may have waited for a while.
    co_return schedule_row(*saved, call.state->clock().wall_ms());
  }
}

net::awaitable<ToolOutcome> schedule_task(const ToolCall& call, const json::Value& arguments) {
  const std::optional<std::string> no_id;
  co_return co_await schedule_from_args(call, no_id, arguments);
}

net::awaitable<ToolOutcome> update_schedule(const ToolCall& call, const json::Value& arguments) {
  auto id = required(arguments, "schedule_id");
  if (auto* error = std::get_if<ToolError>(&id)) {
    co_return *error;
  }
  // A named value, because schedule_from_args holds references to its arguments' owners across its
  // waits and this frame keeps them alive.
  const std::optional<std::string> given = std::get<std::string>(id);
  co_return co_await schedule_from_args(call, given, arguments);
}

net::awaitable<ToolOutcome> list_schedules(const ToolCall& call) {
  // Read once, so the "now" in the answer and the "ago" texts of all rows agree.
  const int64_t now = call.state->clock().wall_ms();
  auto state = call.state;
  auto listed = co_await schedules::list(std::move(state));
  if (!listed.ok()) {
    co_return operation_error(listed.error());
  }
  json::Value rows = json::Value::array();
  for (const auto& schedule : *listed) {
    rows.push_back(schedule_row(schedule, now));
  }
  co_return json::Value{{"now", local_text(now)}, {"schedules", std::move(rows)}};
}

net::awaitable<ToolOutcome> delete_schedule(const ToolCall& call, const json::Value& arguments) {
  auto id = required(arguments, "schedule_id");
  if (auto* error = std::get_if<ToolError>(&id)) {
    co_return *error;
  }
  // Named first: a temporary argument inside co_await may be destroyed twice.
  auto state = call.state;
  std::string schedule_id = std::get<std::string>(std::move(id));
  auto removed = co_await schedules::remove(std::move(state), std::move(schedule_id));
  if (!removed.ok()) {
    co_return operation_error(removed.error());
  }
  // A plain string, which tool_result sends without JSON quotes.
  co_return json::Value("Deleted.");
}

net::awaitable<ToolOutcome> run_schedule_now(const ToolCall& call, const json::Value& arguments) {
  auto id = required(arguments, "schedule_id");
  if (auto* error = std::get_if<ToolError>(&id)) {
    co_return *error;
  }
  auto state = call.state;
  std::string schedule_id = std::get<std::string>(std::move(id));
  auto started = co_await schedules::run_now(std::move(state), std::move(schedule_id));
  if (!started.ok()) {
    co_return operation_error(started.error());
  }
  // The title comes from the schedule that run_now returned, so the model sees by name which one
  // it started.
  co_return json::Value(fmt::format("Started a run of \"{}\".", started->title));
}

}  // namespace zavd::mcp
