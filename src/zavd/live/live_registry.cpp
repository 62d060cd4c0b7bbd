/*
 * Keeps the shared table of sessions and limits how many drivers hold a slot. A session starts
 * under a pending key until rekey moves it to its thread's id, displacing whatever was there. When
 * reserve_slot gives none, stop_longest_idle can tell an idle driver to end, passing over claimed
 * threads. Release marks use two clocks, monotonic for this process and wall time for restored
 * ones, and releases_to_keep merges them into wall time. Lookups hand out shared pointers or
 * copies, so a session outlives its entry while someone holds it.
 */
#include "zavd/live/live_registry.hpp"

#include "zav_core/log.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zavd::live {

namespace types = zav_protocol::types;
namespace log = zav_core::log;

namespace {

constexpr std::string_view k_target = "zavd::live";

// A wall-clock mark is recent while less than 120 s old; one stamped in the
// future (the clock was set back) counts as now.
bool recent_wall(int64_t mark_ms, int64_t now_ms) {
  // The limit is exclusive: a mark 119,999 ms old is still recent, one exactly 120,000 ms old is
  // not.
  return mark_ms >= now_ms ||
         now_ms - mark_ms < std::chrono::milliseconds(k_recent_release).count();
}

}  // namespace

LiveRegistry::LiveRegistry(std::shared_ptr<const zav_core::Clock> clock,
                           importing::ImporterFor importers)
    : m_clock(std::move(clock)), m_importers(std::move(importers)) {}

std::shared_ptr<LiveSession> LiveRegistry::get(const std::string& key) const {
  std::lock_guard lock(m_sessions_mutex);
  auto it = m_sessions.find(key);
  return it == m_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<LiveSession> LiveRegistry::get_or_insert(const std::string& key,
                                                         types::ImportSource source) {
  std::lock_guard lock(m_sessions_mutex);
  // A new entry starts as a null pointer; it is filled before the lock is released, so no other
  // thread sees the null.
  auto [it, inserted] = m_sessions.try_emplace(key);
  if (inserted) {
    it->second = std::make_shared<LiveSession>(key, source, m_clock->monotonic());
  }
  return it->second;
}

void LiveRegistry::remove(const std::string& key) {
  std::shared_ptr<LiveSession> dropped;
  std::lock_guard lock(m_sessions_mutex);
  if (auto it = m_sessions.find(key); it != m_sessions.end()) {
    // The last reference may go here; it is released after the map lock,
    // as the guard is destroyed first.
    dropped = std::move(it->second);
    m_sessions.erase(it);
  }
}

void LiveRegistry::remove_if_same(const std::string& key, const LiveSession& session) {
  std::shared_ptr<LiveSession> dropped;
  std::lock_guard lock(m_sessions_mutex);
  if (auto it = m_sessions.find(key); it != m_sessions.end() && it->second.get() == &session) {
    dropped = std::move(it->second);
    m_sessions.erase(it);
  }
}

// A key with no entry gives false: a session that was merely removed has not been displaced.
bool LiveRegistry::displaced(const std::string& key, const LiveSession& session) const {
  std::lock_guard lock(m_sessions_mutex);
  auto it = m_sessions.find(key);
  return it != m_sessions.end() && it->second.get() != &session;
}

// Both map changes happen under one lock, so a session registered under its pending key is never
// seen under both keys or neither. The displaced driver is told last, when the registry no longer
// leads to it.
void LiveRegistry::rekey(const std::shared_ptr<LiveSession>& session,
                         const std::string& pending_key, const std::string& thread_id) {
  std::shared_ptr<LiveSession> replaced;
  {
    std::lock_guard lock(m_sessions_mutex);
    if (auto it = m_sessions.find(pending_key); it != m_sessions.end() && it->second == session) {
      m_sessions.erase(it);
    }
    // A new thread id gets a null slot here, so `replaced` stays null. It also stays null when the
    // slot already holds this session, which must not be told to shut down.
    auto& slot = m_sessions[thread_id];
    if (slot != session) {
      replaced = std::exchange(slot, session);
    }
  }
  session->set_thread_id(thread_id);
  session->lock()->live.thread_id = thread_id;
  mark_released(thread_id);
  if (replaced) {
    // Its pump tidies up once the runner ends; the registry entry it would
    // remove is no longer its own, so it leaves it alone.
    auto state = replaced->lock();
    if (state->driver) {
      state->driver->commands.send(drivers::command::Shutdown{});
    }
  }
}

// Takes each state lock while holding the map lock, so a caller that already holds a state lock
// could deadlock here.
size_t LiveRegistry::running_count() const {
  std::lock_guard lock(m_sessions_mutex);
  size_t count = 0;
  for (const auto& [key, session] : m_sessions) {
    if (session->lock()->driver) {
      ++count;
    }
  }
  return count;
}

std::vector<std::shared_ptr<LiveSession>> LiveRegistry::sessions() const {
  std::lock_guard lock(m_sessions_mutex);
  std::vector<std::shared_ptr<LiveSession>> out;
  out.reserve(m_sessions.size());
  for (const auto& [key, session] : m_sessions) {
    out.push_back(session);
  }
  return out;
}

// Copies the references first, so the map lock is not held while each status is built. A session
// removed meanwhile may still be listed.
std::vector<zav_protocol::live::LiveStatus> LiveRegistry::snapshot() const {
  std::vector<std::shared_ptr<LiveSession>> sessions;
  {
    std::lock_guard lock(m_sessions_mutex);
    sessions.reserve(m_sessions.size());
    for (const auto& [key, session] : m_sessions) {
      sessions.push_back(session);
    }
  }
  std::vector<zav_protocol::live::LiveStatus> out;
  for (const auto& session : sessions) {
    if (is_pending_key(session->thread_id())) {
      continue;
    }
    auto status = session->status();
    if (status.owner != types::LiveOwner::none || status.status == types::ThreadStatus::failed) {
      out.push_back(std::move(status));
    }
  }
  return out;
}

types::LiveOwner LiveRegistry::owner(const std::string& thread_id) const {
  auto session = get(thread_id);
  if (!session) {
    return types::LiveOwner::none;
  }
  return session->lock()->live.owner;
}

void LiveRegistry::mark_released(const std::string& thread_id) {
  const MonoTime now = m_clock->monotonic();
  std::lock_guard lock(m_released_mutex);
  m_released[thread_id] = now;
}

bool LiveRegistry::released_recently(const std::string& thread_id) const {
  const MonoTime now = m_clock->monotonic();
  std::lock_guard lock(m_released_mutex);
  auto it = m_released.find(thread_id);
  if (it == m_released.end()) {
    return false;
  }
  // A mark can be later than `now`, because `now` is read before the lock and another thread may
  // stamp the mark in between.
  return it->second > now || now - it->second < k_recent_release;
}

void LiveRegistry::restore_releases(const std::vector<ReleaseMark>& marks) {
  std::lock_guard lock(m_released_mutex);
  for (const auto& mark : marks) {
    auto [it, added] = m_restored.try_emplace(mark.thread_id, mark.wall_ms);
    if (!added) {
      it->second = std::max(it->second, mark.wall_ms);
    }
  }
}

std::optional<int64_t> LiveRegistry::released_before_restart(const std::string& thread_id) const {
  const int64_t now_ms = m_clock->wall_ms();
  std::lock_guard lock(m_released_mutex);
  auto it = m_restored.find(thread_id);
  if (it == m_restored.end() || !recent_wall(it->second, now_ms)) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<ReleaseMark> LiveRegistry::releases_to_keep() const {
  const MonoTime now = m_clock->monotonic();
  const int64_t now_ms = m_clock->wall_ms();
  std::unordered_map<std::string, int64_t> latest;
  {
    std::lock_guard lock(m_released_mutex);
    for (const auto& [thread_id, at] : m_released) {
      // Without the clamp, a mark later than `now` would have a negative age and be kept with a
      // wall time in the future.
      const auto age = at > now ? MonoTime::duration::zero() : now - at;
      // A starting session's key names no thread a later daemon could know.
      if (age < k_recent_release && !is_pending_key(thread_id)) {
        // Turns an age into wall time: released 30 s ago with now_ms at 1,000,000 gives 970,000. A
        // restored mark of 950,000 for the same thread then loses to it below.
        latest[thread_id] =
            now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
      }
    }
    for (const auto& [thread_id, wall_ms] : m_restored) {
      if (recent_wall(wall_ms, now_ms)) {
        auto [it, added] = latest.try_emplace(thread_id, wall_ms);
        if (!added) {
          it->second = std::max(it->second, wall_ms);
        }
      }
    }
  }
  std::vector<ReleaseMark> out;
  out.reserve(latest.size());
  for (auto& [thread_id, wall_ms] : latest) {
    out.push_back(ReleaseMark{thread_id, wall_ms});
  }
  return out;
}

void LiveRegistry::add_tool_key(const std::string& tool_key,
                                const std::shared_ptr<LiveSession>& session) {
  std::lock_guard lock(m_tool_keys_mutex);
  // A session has one key at a time, and keys of ended sessions go here.
  std::erase_if(m_tool_keys, [&](const auto& entry) {
    auto held = entry.second.lock();
    return !held || held == session;
  });
  // Stored after the sweep, which would otherwise drop it as one of the session's own keys. A tool
  // key that named another session now names this one.
  m_tool_keys[tool_key] = session;
}

std::optional<std::string> LiveRegistry::thread_for_tool_key(const std::string& tool_key) const {
  std::lock_guard lock(m_tool_keys_mutex);
  auto it = m_tool_keys.find(tool_key);
  if (it == m_tool_keys.end()) {
    return std::nullopt;
  }
  auto session = it->second.lock();
  if (!session) {
    return std::nullopt;
  }
  // Asks the session for its current key, so a tool key added while the session was pending gives
  // the thread id once rekey has run.
  return session->thread_id();
}

// Clearing m_owner makes a second call do nothing, so a slot released early or moved from is not
// counted down again by its destructor.
void LiveRegistry::Slot::release() {
  if (m_owner != nullptr) {
    std::lock_guard lock(m_owner->m_slots_mutex);
    --m_owner->m_slots;
    m_owner = nullptr;
  }
}

std::optional<LiveRegistry::Slot> LiveRegistry::reserve_slot() {
  std::lock_guard lock(m_slots_mutex);
  if (m_slots >= k_max_live_agents) {
    return std::nullopt;
  }
  ++m_slots;
  return Slot(this);
}

size_t LiveRegistry::slots_taken() const {
  std::lock_guard lock(m_slots_mutex);
  return m_slots;
}

LiveRegistry::Claim LiveRegistry::claim(const std::string& thread_id) {
  std::lock_guard lock(m_claims_mutex);
  ++m_claims[thread_id];
  return Claim(this, thread_id);
}

LiveRegistry::Claim::~Claim() {
  if (m_owner == nullptr) {
    return;
  }
  std::lock_guard lock(m_owner->m_claims_mutex);
  if (auto it = m_owner->m_claims.find(m_thread_id); it != m_owner->m_claims.end()) {
    // Claims are counted, so two messages for one thread protect it until both are gone. The entry
    // must go at zero because stop_longest_idle tests only whether it exists.
    if (--it->second == 0) {
      m_owner->m_claims.erase(it);
    }
  }
}

namespace {

// `stopped` must be set because stop_longest_idle dereferences it. The `stopping` test keeps a
// driver already told to end from being chosen twice.
bool idle(const SessionState& s) {
  return s.driver && !s.driver->stopping && s.stopped && s.live.owner == types::LiveOwner::driver &&
         !s.in_turn && s.live.questions.empty() && s.queue.empty() && s.harness_queue.empty();
}

}  // namespace

// Each attempt scans for the idle session with the earliest activity, then checks it again under
// its lock before sending. It gives up with none after 8 attempts whose choice got busy.
std::optional<runtime::Watch<bool>::Receiver> LiveRegistry::stop_longest_idle() {
  std::lock_guard claims(m_claims_mutex);
  // Each session is looked at under its own lock, one at a time; the one
  // chosen is looked at again as it is told, and another is chosen when it
  // got busy in between.
  for (size_t attempt = 0; attempt < k_max_live_agents; ++attempt) {
    std::shared_ptr<LiveSession> oldest;
    MonoTime oldest_activity{};
    for (const auto& session : sessions()) {
      const std::string key = session->thread_id();
      if (is_pending_key(key) || m_claims.contains(key)) {
        continue;
      }
      auto s = session->lock();
      // The first idle session is taken whatever its time, as oldest_activity holds no real time
      // yet. After that an earlier one wins: activity at 50, 20 and 30 leaves the session at 20.
      if (idle(*s) && (!oldest || s->last_activity < oldest_activity)) {
        oldest = session;
        oldest_activity = s->last_activity;
      }
    }
    if (!oldest) {
      return std::nullopt;
    }
    auto s = oldest->lock();
    if (!idle(*s)) {
      continue;
    }
    log::info(k_target, "shutting down idle driver to make room",
              {{"thread", oldest->thread_id()}});
    // Set under the same lock as the second check, so the session cannot turn busy in between.
    s->driver->stopping = true;
    s->driver->commands.send(drivers::command::Shutdown{});
    // The receiver is copied out so that the caller waits after these locks are released; waiting
    // here would block every claim.
    return *s->stopped;
  }
  return std::nullopt;
}

bool LiveRegistry::ask_reimport(zav_protocol::types::ImportSource source,
                                const std::string& thread_id) {
  std::lock_guard lock(m_reimports_mutex);
  auto& waiting = m_reimports[source];
  // Read before the push, as the list is never empty afterwards. Asks for A, B and A give true,
  // false, false and list A and B once each.
  const bool first = waiting.empty();
  if (std::find(waiting.begin(), waiting.end(), thread_id) == waiting.end()) {
    waiting.push_back(thread_id);
  }
  return first;
}

std::vector<std::string> LiveRegistry::take_reimports(zav_protocol::types::ImportSource source) {
  std::lock_guard lock(m_reimports_mutex);
  std::vector<std::string> taken;
  if (auto it = m_reimports.find(source); it != m_reimports.end()) {
    // The swap empties the waiting list, so the next ask returns true and its caller starts
    // another run.
    taken.swap(it->second);
  }
  return taken;
}

std::optional<zav_protocol::live::ContextUsage> context_usage(const LiveRegistry& registry,
                                                              const std::string& thread_id) {
  auto session = registry.get(thread_id);
  if (!session) {
    return std::nullopt;
  }
  return session->lock()->context;
}

std::optional<TurnReport> turn_report(const LiveRegistry& registry, const std::string& thread_id) {
  auto session = registry.get(thread_id);
  if (!session) {
    return std::nullopt;
  }
  // One lock covers all the fields, so the report describes a single moment of the turn.
  auto state = session->lock();
  return TurnReport{state->live.status, state->live.error, state->turn_error,
                    state->last_reply,  state->turn_seq,   state->interrupted};
}

}  // namespace zavd::live
