#pragma once
// Row decoders shared by the store's operations: the select lists of thread,
// agent and schedule queries and how one of their rows becomes a record.
//
// Rows are read by position, so a query must select exactly the decoder's
// columns, in order (threads: from the offset passed to `thread_from_row`).

#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "zav_core/result.hpp"
#include "zav_store/database.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zav_core::store {

// The 21 thread columns every thread query reads, in this order.
inline constexpr std::string_view k_thread_cols =
    "id, harness, title, project_id, cwd, model, agent_id, parent_id, status, session_id, "
    "session_path, session_home, session_profile, message_count, created_at, updated_at, "
    "import_source, import_key, import_path, automated, assigned_by";

// `k_thread_cols` as a select list on table (or alias) `prefix`: each column
// qualified, `model` as the owner's pick over the imported model, and a 22nd
// expression counting the thread's children.
std::string thread_cols(std::string_view prefix);

// Decodes the thread whose `thread_cols` start at column `offset` of the
// current row into `out`. Fails with "unknown harness {}" for a harness text
// that names none, and with the column read's error for a value of the wrong
// type, a NULL where a value is required or a child count out of range.
Status thread_from_row(const Statement& row, int offset, zav_protocol::types::Thread& out);

// The import reference in the three columns (source, key, path) at `offset`:
// none when the source is NULL or names no import source, or the key is NULL;
// a NULL path reads as "".
Status import_ref_from_row(const Statement& row, int offset,
                           std::optional<zav_protocol::types::ImportRef>& out);

// The columns every agent query reads, in this order.
inline constexpr std::string_view k_agent_cols =
    "id, name, harness, model, effort, role, instructions, cwd, autonomy, harness_profile, "
    "import_source, import_key, import_path, compact_at";

// Decodes a row of `k_agent_cols`. Fails with "unknown harness {}" and with
// the column read's error (an autonomy outside 0 to 255 included); a NULL or
// negative compact_at reads as no limit.
Status agent_from_row(const Statement& row, zav_protocol::types::Agent& out);

// The columns every schedule query reads, in this order.
inline constexpr std::string_view k_schedule_cols =
    "id, title, prompt, when_json, agent_id, cwd, project_id, thread_id, enabled, next_run_at, "
    "last_run_at, last_status, last_error, last_thread_id, run_count, created_at, ends_at, "
    "max_runs, stop_when, ended, fail_streak";

// Decodes a row of `k_schedule_cols`. An unreadable timetable reads as every
// 60 minutes and an unknown status as none; a wrong type, a negative count
// or a NULL where a value is required fails with the column read's error.
Status schedule_from_row(const Statement& row, zav_protocol::types::Schedule& out);

}  // namespace zav_core::store
