#pragma once
// The RPC dispatcher: the one entry point for every client request after
// `hello`. It matches the method name against the 60 methods of the client
// API, reads the params into the method's record, runs the work and turns
// the outcome into a result value or a JSON-RPC error. It knows nothing of
// connections: the connection loops wrap its answer into the response
// envelope, and the coordinator endpoint calls it in-process.
//
// It keeps no state between calls; every call is a task of its own and may
// run concurrently with others. Store work goes through
// `AppState::with_store`, so nothing here blocks an I/O thread.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/rpc.hpp"
#include "zav_core/error.hpp"
#include "zavd/transcripts/transcript_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::rpc {

// A method's answer: its result value, or the error to send.
using Reply = std::variant<zav_protocol::json::Value, zav_protocol::rpc::RpcError>;

// Runs one request. `params` is null when the request had none. A method
// whose subsystem this build lacks still reads its params, then answers
// -32011 "{method} is not available in this build".
boost::asio::awaitable<Reply> dispatch(std::shared_ptr<state::AppState> state, std::string method,
                                       zav_protocol::json::Value params);

// ---- Reading one thread ----

// The stored thread with id `id`; -32004 "no thread {id}" when there is none,
// -32603 when the store call fails.
boost::asio::awaitable<std::variant<zav_protocol::types::Thread, zav_protocol::rpc::RpcError>>
thread(std::shared_ptr<state::AppState> state, std::string id);

// threads.transcript: a page of the thread's transcript, served from the
// transcript cache while the thread and its data files are unchanged, else
// read by the importer of its source (and cached). -32004 "thread has no
// readable source yet" for a thread that was never imported; -32603 when the
// importer fails.
boost::asio::awaitable<Reply> transcript(std::shared_ptr<state::AppState> state,
                                         zav_protocol::params::TranscriptParams params);

// threads.context: the imported usage, else the live one, with the window
// filled in from the model when the usage lacks one; null when neither
// source tells.
boost::asio::awaitable<Reply> thread_context(std::shared_ptr<state::AppState> state,
                                             std::string thread_id);

// The context window of `model` among `choices`: the first choice with that
// very id, else the first whose id has the same last part (after the last
// "/" or ":"); that choice's context, else the window the last part implies.
std::optional<uint64_t> window_for(const std::vector<zav_protocol::types::ModelChoice>& choices,
                                   const std::string& model);

// threads.context's answer once a usage is known: without a window it takes
// the live usage's, else `window_for` the usage's, the thread's or the
// agent's model; a claude thread whose agent model says "[1m]", or that used
// more than 200,000 tokens, has a window of 1,000,000.
zav_protocol::live::ContextUsage complete_window(
    zav_protocol::live::ContextUsage usage,
    const std::optional<zav_protocol::live::ContextUsage>& live,
    const zav_protocol::types::Thread& thread, const std::optional<std::string>& agent_model,
    const std::vector<zav_protocol::types::ModelChoice>& choices);

// The stamps of the thread's data files, in order: its session file, then,
// for an imported thread, "{import path}-wal" and the import path. Blocks on
// at most three status calls.
std::vector<transcripts::FileStamp> data_files(const zav_protocol::types::Thread& thread);

// A transcript page never holds more items than this, and holds this many
// when the client names no limit.
inline constexpr uint32_t k_max_page = 1000;
inline constexpr uint32_t k_default_page = 200;

// The page of `items` from `offset` (the end when beyond it; 0 when absent)
// holding `limit` items (k_default_page when absent, at least 1, at most
// k_max_page).
zav_protocol::live::TranscriptPage cut_page(
    const std::vector<zav_protocol::live::TranscriptItem>& items, std::optional<uint32_t> offset,
    std::optional<uint32_t> limit);

// The range the owner may give a compaction limit, in tokens.
inline constexpr uint64_t k_min_compact_at = 50000;
inline constexpr uint64_t k_max_compact_at = 1000000;

// None when `tokens` is within the range; else the -32602 to answer, which
// must come before anything is stored.
std::optional<zav_protocol::rpc::RpcError> check_compact_at(uint64_t tokens);

// -32602 with the params reader's text.
zav_protocol::rpc::RpcError invalid_params(const zav_core::Error& error);

// -32603 with the failure's one-line form, for store calls, the import run,
// the doctor report and the compaction-limit refresh.
zav_protocol::rpc::RpcError internal_error(const zav_core::Error& error);

// After a group change: reads every group, sends them as "groups.changed"
// and answers with them. A failed read is -32603 and sends nothing.
boost::asio::awaitable<Reply> groups_changed(std::shared_ptr<state::AppState> state);

// projects.create: checks the path ("~" expanded; it must then be absolute),
// makes the folder when asked, and records it as a project the owner added.
// Fails with -32602 "path is required", "use an absolute path or ~/…" or
// "{path} is a file, not a folder"; -32004 "{path} doesn't exist"; -32603
// "create {path}: {error}" or the store's failure.
boost::asio::awaitable<std::variant<zav_protocol::types::Project, zav_protocol::rpc::RpcError>>
create_project(std::shared_ptr<state::AppState> state,
               zav_protocol::params::ProjectCreateParams params);

// projects.files lists this many entries at most.
inline constexpr size_t k_max_listed_files = 200;

// Blocking: the top level of folder `root` for a file picker, hidden entries
// left out, folders first, then by lower-cased name, at most `max_entries`
// of them in that order. Never fails: a folder that cannot be opened is
// `exists` false, and an entry whose status cannot be read is listed without
// details. `rootPath` is `root` as given.
zav_protocol::types::ProjectFiles list_dir(const std::string& root, size_t max_entries);

}  // namespace zavd::rpc
