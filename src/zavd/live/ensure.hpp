#pragma once
// Before the daemon drives an existing thread it makes sure nothing else
// drives that thread's harness session: a driver of its own (then it is
// used), a terminal of its own (refused), or another program that has the
// session open (refused, or a session file written moments ago, refused
// unless forced). Then it starts a driver that resumes the session.
//
// Threading: any task. Store reads and file checks run on the blocking
// pool or are short; no live lock is held across a wait.

#include "protocol/live.hpp"
#include "protocol/records.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::live {

// A session file modified this recently was probably written by another
// program that has the session open.
inline constexpr std::chrono::seconds k_recent_write{30};

// The stored thread `id`: not found "no thread {}" when there is none, a failure
// with the error chain when the store fails.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::Thread>> load_thread(
    std::shared_ptr<state::AppState> state, std::string id);

// The thread's session with a driver attached, started now when it had
// none (the open-elsewhere check runs only then, with `force`). Refuses
// busy when a terminal of the daemon holds the session, passes the
// check's refusal unchanged, answers a failure when the agent or the grants
// cannot be read (the session then stays as it was), and removes the
// session when the driver cannot start (busy at the limit, process failed).
// `source` is kept by a new session for its re-imports.
boost::asio::awaitable<zav_core::Result<std::shared_ptr<LiveSession>>> ensure_driver(
    std::shared_ptr<state::AppState> state, zav_protocol::types::Thread thread,
    zav_protocol::types::ImportSource source, bool force);

// The same, saying whether this call started the driver (false: one was
// attached already, perhaps by a caller that won the attach gate).
struct EnsuredDriver {
  std::shared_ptr<LiveSession> session;
  bool started = false;
};
boost::asio::awaitable<zav_core::Result<EnsuredDriver>> ensure_driver_started(
    std::shared_ptr<state::AppState> state, zav_protocol::types::Thread thread,
    zav_protocol::types::ImportSource source, bool force);

// Refuses (busy) to drive a session that another program holds, whatever
// `force` says, or, unless `force`, whose session file was modified less
// than 30 s ago. Codex threads, and threads this daemon let go of in the
// last 120 s, always pass. A let-go kept over an orderly restart (less than
// 120 s old) excuses only a file modified no later than it; the holders are
// still looked for. An unreadable file or process listing passes.
boost::asio::awaitable<std::optional<zav_core::Error>> check_open_elsewhere(
    std::shared_ptr<state::AppState> state, zav_protocol::types::Thread thread, bool force);

// The recent-write part of the check on its own: the refusal when `path`
// was modified less than 30 s before `now_ms` (a time in the future counts
// as 0 s), unless it was modified no later than `ours_until_ms`, when the
// daemon's own harness had written it. Blocks on the file system.
std::optional<zav_core::Error> recently_written(
    zav_protocol::types::Harness harness, const std::string& path, int64_t now_ms,
    std::optional<int64_t> ours_until_ms = std::nullopt);

// The harness's name where the owner reads about another program: "Claude
// Code", "Codex", "pi".
std::string_view display_name(zav_protocol::types::Harness harness);

// The processes of other programs that hold `session`, lowest pid first,
// found on the blocking pool; none when the process listing fails.
boost::asio::awaitable<std::vector<zav_protocol::live::SessionHolder>> foreign_holders(
    std::shared_ptr<state::AppState> state, zav_protocol::types::SessionRef session);

// The refusal for a session that `holders` (not empty) have open: busy
// naming the first, with every holder in its detail.
zav_core::Error held_elsewhere(zav_protocol::types::Harness harness,
                               const std::vector<zav_protocol::live::SessionHolder>& holders);

}  // namespace zavd::live
