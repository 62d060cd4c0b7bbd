#pragma once
// LiveSession: the daemon's in-memory record of one thread that a driver
// works on, that a terminal holds, or whose driver failed. It is shared by
// reference counting: the registry, the session's event pump and every
// handler working on it hold it; the coordinator's tool keys only watch it.
//
// Locks: the state lock (`lock()`) guards `SessionState`; the thread-id lock
// guards the registry key. The state lock may be held while the thread-id
// lock is taken, never the reverse, and neither is held across a wait. A
// store call may take the state lock (a send switches the driver's model
// inside the call that stores or reads the pick), so no blocking store call
// is made while the state lock is held. The attach gate is an asynchronous
// lock that may be held across waits: it serialises attaching a driver to
// this session, so two callers that find the session idle at once never
// both start a harness.

#include "protocol/live.hpp"
#include "protocol/types.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/runtime/signal.hpp"
#include "zavd/runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::live {

using MonoTime = std::chrono::steady_clock::time_point;

// What a session keeps of a started driver while it is attached. The event
// receiver goes to the pump instead.
struct DriverLink {
  std::optional<uint32_t> pid;
  drivers::CommandSender commands;
  bool can_steer = false;
  bool can_follow_up = false;
  bool echoes_prompt = false;
  // Unique per attach in this process, so a pump tells its own link from one
  // that replaced it.
  uint64_t generation = 0;
  // Told to shut down to make room for another driver; its pump is ending.
  bool stopping = false;
};

// Everything about a session that changes, behind its state lock.
struct SessionState {
  // What clients see. `live.queued` is not kept here: `LiveSession::status`
  // computes it on every read.
  zav_protocol::live::LiveStatus live;
  std::optional<zav_protocol::live::ContextUsage> context;
  // The daemon's own messages held for after the turn.
  std::deque<drivers::Prompt> queue;
  // Messages waiting in the harness's own queue.
  std::vector<std::string> harness_queue;
  std::optional<std::string> last_notice;  // the driver's last "system" item
  std::optional<std::string> turn_error;   // this turn's last TurnError
  std::optional<std::string> last_reply;   // this turn's last "assistant" item
  uint64_t turn_seq = 0;                   // 0 while a turn runs
  bool interrupted = false;
  std::optional<std::string> model;  // the model last switched to
  std::optional<DriverLink> driver;
  MonoTime last_activity;
  std::optional<MonoTime> last_partial;
  // Reads true once the attached driver's pump has ended.
  std::optional<runtime::Watch<bool>::Receiver> stopped;
  uint32_t turns = 0;
  bool in_turn = false;
  // A turn that ended while the key was still pending: the thread was not
  // stored yet, so nothing could be re-imported. The start re-imports it once
  // it has moved the session to the thread's id.
  struct UnimportedTurn {
    // The last such turn's last record that a driver named.
    std::optional<drivers::SessionRecord> last_record;
  };
  std::optional<UnimportedTurn> unimported_turn;
};

// What a schedule run reads to follow the turn it started.
struct TurnReport {
  zav_protocol::types::ThreadStatus status;
  std::optional<std::string> error;
  std::optional<std::string> turn_error;
  std::optional<std::string> last_reply;
  uint64_t turn_seq = 0;
  bool interrupted = false;
  friend bool operator==(const TurnReport&, const TurnReport&) = default;
};

// The next number of an ended turn, process-wide: 1 for the first, never
// repeated within one run.
uint64_t next_turn_seq();
// The number of the last ended turn, 0 before any: a turn that ends after
// this read gets a larger number.
uint64_t current_turn_seq();

// True for a "pending:" key of a session whose thread does not exist yet.
// A key shorter than 8 bytes is never pending.
bool is_pending_key(std::string_view key);

class LiveSession {
 public:
  // A new session under `key`: idle, no owner, no driver, last active `now`.
  LiveSession(std::string key, zav_protocol::types::ImportSource source, MonoTime now);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // The state under its lock; the guard is released when this goes.
  class Locked {
   public:
    Locked(std::mutex& mutex, SessionState& state) : m_guard(mutex), m_state(state) {}
    SessionState* operator->() { return &m_state; }
    SessionState& operator*() { return m_state; }

   private:
    std::unique_lock<std::mutex> m_guard;
    SessionState& m_state;
  };
  Locked lock() { return Locked(m_state_mutex, m_state); }

  // The current registry key: the pending key, or the thread id.
  std::string thread_id() const;
  void set_thread_id(std::string id);

  zav_protocol::types::ImportSource source() const { return m_source; }

  // What clients see: `live` with the current key, and the daemon's queued
  // texts (front first) before the harness's.
  zav_protocol::live::LiveStatus status();

  // The harness session key the driver reported, once it has. A value set
  // before anyone subscribed counts: a new receiver sees it at once.
  void set_session_id(std::string key) const { m_session_id.set(std::move(key)); }
  runtime::Watch<std::optional<std::string>>::Receiver session_id() const {
    return m_session_id_first;
  }

  runtime::AsyncMutex& attach_gate() { return m_attach_gate; }

 private:
  using SessionIdWatch = std::pair<runtime::Watch<std::optional<std::string>>::Sender,
                                   runtime::Watch<std::optional<std::string>>::Receiver>;
  LiveSession(SessionIdWatch watch, std::string key, zav_protocol::types::ImportSource source,
              MonoTime now);

  runtime::Watch<std::optional<std::string>>::Sender m_session_id;
  runtime::Watch<std::optional<std::string>>::Receiver m_session_id_first;
  mutable std::mutex m_thread_id_mutex;
  std::string m_thread_id;
  std::mutex m_state_mutex;
  SessionState m_state;
  zav_protocol::types::ImportSource m_source;
  runtime::AsyncMutex m_attach_gate;
};

}  // namespace zavd::live
