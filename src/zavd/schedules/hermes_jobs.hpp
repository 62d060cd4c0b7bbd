#pragma once
// The cron jobs the hermes harness keeps in its own files, shown beside the
// owner's schedules so that every timetable is in one place. The daemon only
// reads these files; it never writes, runs or changes the jobs.
//
// The hermes home is HERMES_HOME when set (whatever it holds), else
// "~/.hermes". Its own "cron/jobs.json" belongs to the profile "default";
// each folder under "profiles" has its own "cron/jobs.json".
//
// Plain functions without state: `hermes_jobs` blocks on the file system, so
// the daemon runs it on the blocking pool. Nothing here fails: missing or
// unreadable files are passed over, a file that is not JSON is logged at
// debug level and passed over, and values of the wrong type take defaults.

#include "protocol/json_value.hpp"
#include "protocol/results.hpp"
#include "zav_core/environment.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::schedules {

// Every job of the home's own file, then of each profile in byte order of
// its name, each file's jobs in file order.
std::vector<zav_protocol::types::HermesCronJob> hermes_jobs(const zav_core::Environment& env);

// The jobs files to read: (profile, path) pairs, the home's own first. A
// profile folder named "default" gives a second "default" file.
std::vector<std::pair<std::string, std::filesystem::path>> hermes_job_files(
    const std::filesystem::path& hermes_home);

// One element of a file's "jobs" array, read for `profile`. Anything that is
// not an object gives a job made only of defaults.
zav_protocol::types::HermesCronJob hermes_job(std::string_view profile,
                                              const zav_protocol::json::Value& job);

// The instant of the RFC 3339 date-time (with an offset) held as a string
// under `key` of `object`, in milliseconds; none for anything else.
std::optional<int64_t> json_time_ms(const zav_protocol::json::Value& object, std::string_view key);

}  // namespace zavd::schedules
