/*
 * Holds a session's state and key behind separate locks and builds the view that clients get. The
 * key starts as the one given at construction and is replaced through set_thread_id, while status
 * joins it with the live state and both queues. A process-wide atomic counter numbers ended turns
 * across all sessions.
 */
#include "zavd/live/live_session.hpp"

#include <atomic>
#include <utility>

namespace zavd::live {

namespace {

constexpr std::string_view k_pending_prefix = "pending:";

std::atomic<uint64_t> g_turn_seq{0};

// The watch's two ends, made together and then split into members.
auto make_session_id_watch() { return runtime::make_watch<std::optional<std::string>>({}); }

}  // namespace

// fetch_add gives the value before the addition, so the first call returns 0 + 1 = 1, which
// current_turn_seq then reads.
uint64_t next_turn_seq() { return g_turn_seq.fetch_add(1) + 1; }
uint64_t current_turn_seq() { return g_turn_seq.load(); }

bool is_pending_key(std::string_view key) {
  return key.size() >= k_pending_prefix.size() && key.starts_with(k_pending_prefix);
}

LiveSession::LiveSession(std::string key, zav_protocol::types::ImportSource source, MonoTime now)
    : LiveSession(make_session_id_watch(), std::move(key), source, now) {}

LiveSession::LiveSession(SessionIdWatch watch, std::string key,
                         zav_protocol::types::ImportSource source, MonoTime now)
    : m_session_id(std::move(watch.first)),
      m_session_id_first(std::move(watch.second)),
      m_thread_id(key),
      m_source(source) {
  // The key is moved only here, after the initialiser list has copied it into m_thread_id.
  m_state.live.thread_id = std::move(key);
  m_state.live.status = zav_protocol::types::ThreadStatus::idle;
  m_state.live.owner = zav_protocol::types::LiveOwner::none;
  m_state.last_activity = now;
}

std::string LiveSession::thread_id() const {
  std::lock_guard lock(m_thread_id_mutex);
  return m_thread_id;
}

void LiveSession::set_thread_id(std::string id) {
  std::lock_guard lock(m_thread_id_mutex);
  m_thread_id = std::move(id);
}

zav_protocol::live::LiveStatus LiveSession::status() {
  auto state = lock();
  zav_protocol::live::LiveStatus out = state->live;
  out.thread_id = thread_id();
  out.queued.clear();
  out.queued.reserve(state->queue.size() + state->harness_queue.size());
  for (const auto& prompt : state->queue) {
    out.queued.push_back(prompt.text);
  }
  // Daemon prompts "a" and "b" with harness message "c" give "a", "b", "c".
  out.queued.insert(out.queued.end(), state->harness_queue.begin(), state->harness_queue.end());
  return out;
}

}  // namespace zavd::live
