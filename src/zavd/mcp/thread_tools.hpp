#pragma once
// The coordinator's tools that put other agents to work: start a thread,
// send it more, interrupt it, wait for threads to stop running, and show one
// in the owner's window. They go through the same RPC methods a client uses
// (threads.start, threads.send, threads.interrupt, threads.get,
// threads.transcript); the wait reads the live registry itself.
//
// The coordinator never acts on its own conversation: sending, interrupting
// and waiting refuse the caller's own thread, and starting refuses the
// coordinator agent. Each tool ends at its first failure.

#include "protocol/json_value.hpp"
#include "zavd/mcp/tool_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace zavd::mcp {

// The wait's bounds and poll, in seconds of the state's clock.
inline constexpr uint64_t k_wait_least_s = 5;
inline constexpr uint64_t k_wait_most_s = 840;
inline constexpr uint64_t k_wait_default_s = 240;
inline constexpr std::chrono::seconds k_wait_poll{1};
// A waited thread's last reply is looked for among its last this many items.
inline constexpr uint64_t k_reply_window = 12;

// {"thread_id","title","agent","folder","status":"running"} of the new thread;
// the caller's own thread is stored as its assigner (a failed write is
// ignored).
boost::asio::awaitable<ToolOutcome> start_thread(const ToolCall& call,
                                                 const zav_protocol::json::Value& arguments);
// {"sent":true,"status","queued"} from threads.send; "mode" is "steer",
// "follow_up"/"follow-up", else a plain prompt.
boost::asio::awaitable<ToolOutcome> send_message(const ToolCall& call,
                                                 const zav_protocol::json::Value& arguments);
// "Interrupted."
boost::asio::awaitable<ToolOutcome> interrupt_thread(const ToolCall& call,
                                                     const zav_protocol::json::Value& arguments);
// Polls the live registry every second until none of the threads is running
// or the timeout (5–840 s, default 240) passes, then one report per id:
// thread_id, title, status word, error, last_reply. Failed reads give nulls.
boost::asio::awaitable<ToolOutcome> wait_for_threads(const ToolCall& call,
                                                     const zav_protocol::json::Value& arguments);
// Broadcasts "ui.openThread" for a thread that exists; no client is needed.
boost::asio::awaitable<ToolOutcome> open_thread(const ToolCall& call,
                                                const zav_protocol::json::Value& arguments);

}  // namespace zavd::mcp
