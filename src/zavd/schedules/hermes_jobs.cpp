/*
 * Builds a list of hermes jobs from the JSON files on disk, reading them anew on each call.
 * `hermes_jobs` picks the home folder, `hermes_job_files` turns it into profile and path pairs,
 * and `read_jobs_file` parses each file and passes each array element to `hermes_job`. That one
 * fills the fields through small readers that treat a wrong type as a missing key, so one odd
 * value costs its own field and not the job.
 */
#include "zavd/schedules/hermes_jobs.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/stored.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/files.hpp"
#include "zav_import/util.hpp"
#include "zavd/schedules/timetable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace zavd::schedules {

namespace {

namespace fs = std::filesystem;
using zav_protocol::json::string_member;
using zav_protocol::json::Value;
using zav_protocol::types::HermesCronJob;
using zav_protocol::types::ScheduleWhen;

constexpr std::string_view k_target = "zavd::schedules";

// The trimmed string under `key`; none when it is missing, not a string or
// blank.
std::optional<std::string> trimmed_at(const Value& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  if (text == nullptr) {
    return std::nullopt;
  }
  // Blank text becomes none here, so callers can pick a fallback with `value_or` or a plain test.
  std::string_view trimmed = zav_core::utf8::trim(*text);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

bool is_true(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Not the opposite of `is_true`: a missing key or a non-boolean such as the string "false" gives
// false from both.
bool is_false(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// Tries the most exact source first: a cron expression, the schedule's own display text, the job's
// display text, then a fixed phrase. A "cron" kind without a string "expr" falls through to the
// display texts, which are returned untrimmed.
std::string summary_of(const Value& job) {
  const Value* schedule = nullptr;
  if (auto it = job.find("schedule"); it != job.end() && it->is_object()) {
    schedule = &*it;
  }
  if (schedule != nullptr) {
    const std::string* kind = string_member(*schedule, "kind");
    const std::string* expr = string_member(*schedule, "expr");
    if (kind != nullptr && *kind == "cron" && expr != nullptr) {
      return describe(ScheduleWhen{ScheduleWhen::Cron{*expr}});
    }
    if (const std::string* display = string_member(*schedule, "display")) {
      return *display;
    }
  }
  if (const std::string* display = string_member(job, "schedule_display")) {
    return *display;
  }
  return "Custom timetable";
}

// The script outranks the prompt only when "no_agent" is true. With script "a.sh" and prompt
// "Check mail", that gives "Runs a.sh"; without the flag it gives "Check mail".
std::string task_of(const Value& job) {
  const std::optional<std::string> script = trimmed_at(job, "script");
  if (is_true(job, "no_agent") && script) {
    return fmt::format("Runs {}", *script);
  }
  if (auto prompt = trimmed_at(job, "prompt")) {
    return *prompt;
  }
  if (script) {
    return fmt::format("Runs {}", *script);
  }
  if (auto skill = trimmed_at(job, "skill")) {
    return fmt::format("Skill: {}", *skill);
  }
  return "";
}

// The jobs of one file, appended to `out`.
void read_jobs_file(const std::string& profile, const fs::path& path,
                    std::vector<HermesCronJob>& out) {
  auto text = zav_import::util::read_file(path);
  if (!text.ok() || !zav_core::utf8::valid(*text)) {
    return;
  }
  auto parsed = zav_protocol::json::parse(*text);
  if (!parsed.ok()) {
    zav_core::log::debug(k_target,
                         fmt::format("hermes cron {}: {}", zav_core::utf8::lossy(path.native()),
                                     parsed.error().one_line()));
    return;
  }
  if (!parsed->is_object()) {
    return;
  }
  auto jobs = parsed->find("jobs");
  if (jobs == parsed->end() || !jobs->is_array()) {
    return;
  }
  for (const Value& job : *jobs) {
    // Elements that are not objects are added too, so the file gives one entry per array element.
    out.push_back(hermes_job(profile, job));
  }
}

}  // namespace

std::vector<HermesCronJob> hermes_jobs(const zav_core::Environment& env) {
  const fs::path home = env.get("HERMES_HOME") ? fs::path(*env.get("HERMES_HOME"))
                                               : zav_core::paths::home_dir(env) / ".hermes";
  std::vector<HermesCronJob> out;
  for (const auto& [profile, path] : hermes_job_files(home)) {
    read_jobs_file(profile, path, out);
  }
  return out;
}

std::vector<std::pair<std::string, fs::path>> hermes_job_files(const fs::path& hermes_home) {
  std::vector<std::pair<std::string, fs::path>> files = {
      {"default", hermes_home / "cron" / "jobs.json"}};
  // Each profile's name as text beside the folder's own bytes, which stay
  // the path even when the name had to be mended.
  std::vector<std::pair<std::string, fs::path>> profiles;
  std::error_code ec;
  fs::directory_iterator it(hermes_home / "profiles", ec);
  // An error opening the folder skips the loop, and one while stepping ends it with the profiles
  // found so far kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so an entry that cannot be examined is skipped without ending the
    // loop.
    std::error_code entry_ec;
    if (fs::is_directory(it->path(), entry_ec)) {
      profiles.emplace_back(zav_core::utf8::lossy(it->path().filename().native()), it->path());
    }
  }
  // Directory iteration has no set order, so sorting keeps the list steady between calls.
  std::sort(profiles.begin(), profiles.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, folder] : profiles) {
    // Listed without checking that the file exists; `read_jobs_file` passes over one it cannot
    // read.
    files.emplace_back(std::move(name), folder / "cron" / "jobs.json");
  }
  return files;
}

HermesCronJob hermes_job(std::string_view profile, const Value& job) {
  // Static so that `object` can refer to it without copying either value.
  static const Value k_empty = Value::object();
  const Value& object = job.is_object() ? job : k_empty;
  HermesCronJob out;
  out.source = "hermes";
  out.profile = std::string(profile);
  out.id = trimmed_at(object, "id").value_or("");
  out.name = trimmed_at(object, "name").value_or("Hermes job");
  out.summary = summary_of(object);
  out.state = trimmed_at(object, "state").value_or("scheduled");
  // The state overrides the flag: "enabled" true with state "paused" gives false, while a job with
  // neither key counts as enabled.
  out.enabled = !is_false(object, "enabled") && out.state != "completed" && out.state != "paused";
  out.next_run_at = json_time_ms(object, "next_run_at");
  out.last_run_at = json_time_ms(object, "last_run_at");
  out.last_status = trimmed_at(object, "last_status");
  out.last_error = trimmed_at(object, "last_error");
  out.task = task_of(object);
  out.deliver = trimmed_at(object, "deliver");
  return out;
}

std::optional<int64_t> json_time_ms(const Value& object, std::string_view key) {
  auto text = trimmed_at(object, key);
  return text ? zav_import::util::parse_ts(*text) : std::nullopt;
}

}  // namespace zavd::schedules
