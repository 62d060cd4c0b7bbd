/*
 * Keeps a table of waiting connections, ordered by an increasing id, and hands each one a slot
 * that refers to its entry by that id. Admitting at the cap removes an idle entry and runs its
 * closer; the displaced slot learns of it when its next change finds no entry. One mutex guards
 * the table and the spare descriptor.
 */
#include "zavd/server/admission.hpp"

#include "zav_core/log.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace zavd::server {

namespace log = zav_core::log;

namespace {

constexpr std::string_view k_target = "zavd::server";

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// A limit of 400 gives 100, 1024 or more gives 256, and 3 gives 1 because the division yields 0.
size_t unauthenticated_cap(uint64_t descriptor_limit) {
  return std::clamp<uint64_t>(descriptor_limit / 4, 1, k_max_unauthenticated);
}

size_t unauthenticated_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return k_max_unauthenticated;
  }
  return unauthenticated_cap(static_cast<uint64_t>(limit.rlim_cur));
}

void Admission::Slot::release() {
  // Erasing an id that was already displaced does nothing. The lock ends with this block, before
  // the owner is dropped: this may be the last reference, and the mutex must not be destroyed
  // while held.
  if (m_owner) {
    const std::lock_guard lock(m_owner->m_mutex);
    m_owner->m_places.erase(m_id);
  }
  m_owner.reset();
  m_id = 0;
}

bool Admission::Slot::change(const std::function<void(Place&)>& how) {
  if (!m_owner) {
    return true;
  }
  const std::lock_guard lock(m_owner->m_mutex);
  auto it = m_owner->m_places.find(m_id);
  if (it == m_owner->m_places.end()) {
    return false;
  }
  // Runs under the lock, so it must not call back into the Admission.
  how(it->second);
  return true;
}

bool Admission::Slot::set_busy(bool busy) {
  return change([busy](Place& place) { place.busy = busy; });
}

bool Admission::Slot::set_closer(Closer close) {
  return change([&close](Place& place) { place.close = std::move(close); });
}

Admission::Admission(size_t max_unauthenticated, Clock::duration least_wait)
    : m_max(max_unauthenticated), m_least_wait(least_wait), m_spare(open_spare()) {}

Admission::~Admission() {
  if (m_spare >= 0) {
    ::close(m_spare);
  }
}

Admission::Admitted Admission::admit(Closer close, Clock::time_point now) {
  Closer displaced;
  uint64_t id = 0;
  {
    const std::lock_guard lock(m_mutex);
    if (m_places.size() >= m_max) {
      auto oldest = std::find_if(m_places.begin(), m_places.end(),
                                 [](const auto& entry) { return !entry.second.busy; });
      if (oldest == m_places.end()) {
        return {};
      }
      // With a 500 ms wait, a newcomer 200 ms after the oldest idle one is told to return 300 ms
      // later; at exactly 500 ms it displaces it.
      if (const auto due = oldest->second.admitted + m_least_wait; now < due) {
        return {std::nullopt, due};
      }
      displaced = std::move(oldest->second.close);
      m_places.erase(oldest);
    }
    // Ids are not reused, so a displaced slot cannot touch its successor's entry.
    id = m_next_id++;
    m_places.emplace(id, Place{false, now, std::move(close)});
  }
  // Called after the lock is released, since a closer that released its slot would otherwise
  // deadlock.
  if (displaced) {
    log::debug(k_target, "closed the idle connection waiting longest to admit a new one");
    displaced();
  }
  // Needs the Admission to be owned by a shared_ptr; the slot then keeps it alive.
  return {Slot(shared_from_this(), id), std::nullopt};
}

size_t Admission::waiting() const {
  const std::lock_guard lock(m_mutex);
  return m_places.size();
}

bool Admission::shed(int listener) {
  // Held throughout, so two accept loops cannot both use the one spare.
  const std::lock_guard lock(m_mutex);
  if (m_spare >= 0) {
    ::close(m_spare);
    m_spare = -1;
  }
  int taken = -1;
  do {
    taken = ::accept(listener, nullptr, nullptr);
  } while (taken < 0 && errno == EINTR);
  // Closed before the spare is reopened, which frees a descriptor for it.
  if (taken >= 0) {
    ::close(taken);
  }
  m_spare = open_spare();
  return taken >= 0;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  const uint64_t now =
      limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
  log::debug(k_target, "descriptor limit", {{"nofile", now}});
}

}  // namespace zavd::server
