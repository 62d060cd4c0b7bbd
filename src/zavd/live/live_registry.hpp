#pragma once
// LiveRegistry: every live session by its key (a thread id, or "pending:"
// and a ULID while a new thread's session has no thread yet), when the
// daemon last let go of each thread's harness session, the coordinator's
// tool keys, the driver slots, and the threads a message is on its way to.
// AppState holds the one registry; it is built empty at start-up and lives
// until the daemon exits.
//
// Threading: shared by every task. Each map has its own mutex, held only
// for short work and never across a wait. A map lock may be held while a
// session's state or thread-id lock is taken, never the reverse; the claims'
// lock may be held while the sessions' is taken, never the reverse. Every
// read copies what it returns.

#include "protocol/live.hpp"
#include "protocol/types.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/live/live_session.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zavd::live {

// The most sessions that may have a driver attached at once.
inline constexpr size_t k_max_live_agents = 8;
// A thread released less than this long ago skips the open-elsewhere check.
inline constexpr std::chrono::seconds k_recent_release{120};

// When the daemon let go of a thread's harness session, in wall-clock
// milliseconds: the form a mark takes to outlive the process.
struct ReleaseMark {
  std::string thread_id;
  int64_t wall_ms = 0;
  bool operator==(const ReleaseMark&) const = default;
};

class LiveRegistry {
 public:
  // Re-imports after a turn use `importers`; tests give importers that read
  // nothing of the machine's harness folders.
  explicit LiveRegistry(std::shared_ptr<const zav_core::Clock> clock,
                        importing::ImporterFor importers =
                            importing::importers_reading(zav_core::process_environment()));
  LiveRegistry(const LiveRegistry&) = delete;
  LiveRegistry& operator=(const LiveRegistry&) = delete;

  const zav_core::Clock& clock() const { return *m_clock; }
  const importing::ImporterFor& importers() const { return m_importers; }
  // Set before any session starts.
  void set_importers(importing::ImporterFor importers) { m_importers = std::move(importers); }

  std::shared_ptr<LiveSession> get(const std::string& key) const;
  // The session under `key`, made idle and ownerless when there is none. An
  // existing session is returned as it is; `source` is then ignored.
  std::shared_ptr<LiveSession> get_or_insert(const std::string& key,
                                             zav_protocol::types::ImportSource source);
  // Drops the registry's reference; holders keep the session until they let go.
  void remove(const std::string& key);
  // Removes `key` only while it still names `session` itself, so a pump
  // that ends late never removes a session that has taken its key since.
  void remove_if_same(const std::string& key, const LiveSession& session);
  // True when `key` names a session other than `session`.
  bool displaced(const std::string& key, const LiveSession& session) const;

  // Moves a starting session from its pending key to its thread's id. A
  // session already under that id is dropped from the registry, and its
  // driver, if any, is told to shut down so that nothing keeps running
  // unseen by the reaper, the exit path and the limit.
  void rekey(const std::shared_ptr<LiveSession>& session, const std::string& pending_key,
             const std::string& thread_id);

  // Sessions with a driver attached.
  size_t running_count() const;
  // A reference to every registered session, copied under the map lock.
  std::vector<std::shared_ptr<LiveSession>> sessions() const;
  // The live state of every session that has an owner or failed, pending
  // keys left out, in no particular order.
  std::vector<zav_protocol::live::LiveStatus> snapshot() const;
  // The owner of the thread's session; none when there is no session.
  zav_protocol::types::LiveOwner owner(const std::string& thread_id) const;

  // Let-go marks. A mark of this process (`mark_released`) means the daemon
  // itself let go of the session moments ago, so for 120 s nothing it finds
  // can be another program's doing and the open-elsewhere check passes. A
  // mark kept over an orderly restart (`restore_releases`) says less: only
  // that the daemon's own harness had exited by that wall-clock time, so a
  // session file last written by then was written by the daemon, while a
  // harness started since may be another program's.
  void mark_released(const std::string& thread_id);
  // Released by this process less than 120 seconds ago; a release stamped
  // in the future counts as just now.
  bool released_recently(const std::string& thread_id) const;
  // Takes the marks an earlier daemon kept at its orderly stop. Each keeps
  // its 120 s from its own time, not from now.
  void restore_releases(const std::vector<ReleaseMark>& marks);
  // The wall-clock time of the thread's restored mark while it is less than
  // 120 s old (one in the future counts as now); none otherwise.
  std::optional<int64_t> released_before_restart(const std::string& thread_id) const;
  // Every mark, of this process or restored, that is less than 120 s old,
  // the latest per thread, in wall-clock time: what an orderly stop keeps.
  std::vector<ReleaseMark> releases_to_keep() const;

  // The coordinator's tool keys: which session's key a tool key belongs to,
  // while the session lives. Adding a key drops the session's earlier key and
  // the keys of sessions that are gone.
  void add_tool_key(const std::string& tool_key, const std::shared_ptr<LiveSession>& session);
  std::optional<std::string> thread_for_tool_key(const std::string& tool_key) const;

  // One of the driver slots, given back when destroyed. The registry must
  // outlive it (the state that owns the registry does).
  class Slot {
   public:
    Slot() = default;
    explicit Slot(LiveRegistry* owner) : m_owner(owner) {}
    Slot(Slot&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      release();
      m_owner = std::exchange(other.m_owner, nullptr);
      return *this;
    }
    ~Slot() { release(); }
    void release();

   private:
    LiveRegistry* m_owner = nullptr;
  };
  // Takes a slot when fewer than `k_max_live_agents` are taken. Taken and
  // counted in one step, so starts that run at once never exceed the limit.
  std::optional<Slot> reserve_slot();
  size_t slots_taken() const;

  // A message on its way to a thread: while claimed, making room for another
  // driver never stops this thread's. Given back when destroyed. The
  // registry must outlive it.
  class Claim {
   public:
    Claim(LiveRegistry* owner, std::string thread_id)
        : m_owner(owner), m_thread_id(std::move(thread_id)) {}
    Claim(Claim&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)),
          m_thread_id(std::move(other.m_thread_id)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    LiveRegistry* m_owner;
    std::string m_thread_id;
  };
  Claim claim(const std::string& thread_id);

  // Makes room for one more driver when every slot is taken: tells the
  // driver idle longest to shut down, as the idle reaper does, and gives the
  // receiver that reads true once its pump has ended (and its slot is back).
  // None when no driver is idle. Idle: owned by its driver, out of a turn,
  // no question waiting, nothing queued here or in the harness, not starting
  // (a pending key), not claimed, and not told to stop already.
  std::optional<runtime::Watch<bool>::Receiver> stop_longest_idle();

  // Re-imports after turns, one waiting run per source: the threads that
  // asked before it began reading are all covered by it. True when no run of
  // `source` waits yet, so the caller starts one.
  bool ask_reimport(zav_protocol::types::ImportSource source, const std::string& thread_id);
  // At the start of a run of `source`: the threads it covers, each once.
  std::vector<std::string> take_reimports(zav_protocol::types::ImportSource source);

 private:
  std::shared_ptr<const zav_core::Clock> m_clock;
  importing::ImporterFor m_importers;
  mutable std::mutex m_sessions_mutex;
  std::unordered_map<std::string, std::shared_ptr<LiveSession>> m_sessions;
  mutable std::mutex m_released_mutex;
  std::unordered_map<std::string, MonoTime> m_released;
  std::unordered_map<std::string, int64_t> m_restored;
  mutable std::mutex m_tool_keys_mutex;
  std::unordered_map<std::string, std::weak_ptr<LiveSession>> m_tool_keys;
  mutable std::mutex m_slots_mutex;
  size_t m_slots = 0;
  // Held across a whole choice of `stop_longest_idle`, so a claim is taken
  // either before the choice (and counts) or after the stop was sent.
  std::mutex m_claims_mutex;
  std::unordered_map<std::string, size_t> m_claims;
  std::mutex m_reimports_mutex;
  std::map<zav_protocol::types::ImportSource::Kind, std::vector<std::string>> m_reimports;
};

// The thread's context usage as its driver last reported it; none without
// a session or a report.
std::optional<zav_protocol::live::ContextUsage> context_usage(const LiveRegistry& registry,
                                                              const std::string& thread_id);

// The thread's turn as far as the session knows; none without a session.
std::optional<TurnReport> turn_report(const LiveRegistry& registry, const std::string& thread_id);

}  // namespace zavd::live
