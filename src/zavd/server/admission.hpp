#pragma once
// Who gets in. Anybody on this machine can open the TCP port, so strangers
// must not be able to use up what the owner's clients need, nor keep the
// owner out. At most `unauthenticated_cap` TCP connections may be waiting to
// say `hello` (a plain HTTP connection waits its whole life). When they are
// all taken, the one that has waited longest among those that are idle (no
// request being served) is closed to admit the new one, but only once it has
// waited `k_least_wait`: until then the newcomer is held and the rest wait
// in the listener's queue, in the order they came. So strangers renewing
// every place as fast as they can cannot close the owner's connection
// before its hello, and the owner waits behind at most the connections they
// have queued, `cap` of them every `k_least_wait`. When none is idle, the new
// one is closed at once. One spare descriptor is
// held back, so that an accept loop that finds the process out of
// descriptors can still take the next connection off its listener (and
// close it) instead of spinning on it.
//
// The Unix socket is exempt from the cap: it lives in the private data
// directory with mode 0600, so only the owner reaches it, and the owner's
// local clients always get in.
//
// Threading: one Admission is shared by both accept loops and every
// connection; all of it may be used from any thread. A connection's closer
// is called on the thread that admits another, never under the lock; it
// must only post the close to the connection's own executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zavd::server {

// The most TCP connections that may wait to say hello at the same time.
inline constexpr size_t k_max_unauthenticated = 256;
// How long a waiting connection keeps its place whatever comes after it: a
// hello takes the owner's clients milliseconds, a loaded machine more.
inline constexpr std::chrono::milliseconds k_least_wait{500};

// The cap for a process that may open `descriptor_limit` descriptors: a
// quarter of them, never more than `k_max_unauthenticated` nor fewer than 1,
// so strangers never take the descriptors the owner's connections need.
size_t unauthenticated_cap(uint64_t descriptor_limit);
// The same for this process's current soft limit.
size_t unauthenticated_cap();

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  using Closer = std::function<void()>;
  using Clock = std::chrono::steady_clock;

 private:
  struct Place {
    bool busy = false;
    Clock::time_point admitted;
    Closer close;
  };

 public:
  // One connection's place among those waiting to say hello, given back
  // when it is released or destroyed. An empty Slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : m_owner(std::move(other.m_owner)), m_id(std::exchange(other.m_id, 0)) {}
    Slot& operator=(Slot&& other) noexcept {
      release();
      m_owner = std::move(other.m_owner);
      m_id = std::exchange(other.m_id, 0);
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();
    // While busy, the connection is serving a request and is never closed
    // to make room. False when its place was already given to another
    // connection (its closer has been called): the caller then ends it.
    // An empty slot always answers true.
    bool set_busy(bool busy);
    // Replaces how the connection is closed to make room (a connection
    // that changes its transport). False as for `set_busy`.
    bool set_closer(Closer close);

   private:
    friend class Admission;
    Slot(std::shared_ptr<Admission> owner, uint64_t id) : m_owner(std::move(owner)), m_id(id) {}
    // Changes this connection's place, when it still has one.
    bool change(const std::function<void(Place&)>& how);
    std::shared_ptr<Admission> m_owner;
    uint64_t m_id = 0;
  };

  // What a new connection is given: a place, or when to ask again.
  struct Admitted {
    std::optional<Slot> slot;
    // Without a slot: when the idle place that waited longest will have
    // waited `least_wait`; none when every place is busy, and the new
    // connection is to be closed.
    std::optional<Clock::time_point> retry_at;
  };

  // Takes the spare descriptor (/dev/null); without one, `shed` finds none.
  explicit Admission(size_t max_unauthenticated = unauthenticated_cap(),
                     Clock::duration least_wait = k_least_wait);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place, at `now`, for a new TCP connection, which `close` closes
  // should it be chosen to make room later; when the cap is reached, the
  // idle connection that waited longest is closed for it if it has waited
  // `least_wait`.
  Admitted admit(Closer close, Clock::time_point now);
  // Connections holding a place now.
  size_t waiting() const;
  size_t cap() const { return m_max; }

  // For an accept loop whose accept failed with EMFILE or ENFILE: frees the
  // spare, accepts the next pending connection on `listener` and closes it,
  // then takes the spare again. False when no connection was pending.
  bool shed(int listener);

 private:
  mutable std::mutex m_mutex;
  size_t m_max;
  Clock::duration m_least_wait;
  // By admission order: the first idle one has waited longest.
  std::map<uint64_t, Place> m_places;
  uint64_t m_next_id = 1;
  int m_spare = -1;
};

// Raises the soft limit on open descriptors to the hard one, so that only
// the hard limit bounds the connections the owner may keep; logs the limit
// it ends with. A failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace zavd::server
