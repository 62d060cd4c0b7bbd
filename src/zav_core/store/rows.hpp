#pragma once
// Row decoders shared by the store's operations: the select list every thread
// query uses and how one of its rows becomes a `Thread`.
//
// Rows are read by position, so a query must select exactly `thread_cols`
// starting at the column offset it passes to `thread_from_row`.

#include "protocol/records.hpp"
#include "zav_core/result.hpp"
#include "zav_core/store/database.hpp"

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

}  // namespace zav_core::store
