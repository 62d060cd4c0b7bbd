#include "zavd/server/admission.hpp"

#include "zav_core/log.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zavd::server {

namespace {

constexpr std::string_view k_target = "zavd::server";

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

void Admission::Slot::release() {
  if (m_owner) {
    const std::lock_guard lock(m_owner->m_mutex);
    --m_owner->m_waiting;
  }
  m_owner.reset();
}

Admission::Admission(size_t max_unauthenticated)
    : m_max(max_unauthenticated), m_spare(open_spare()) {}

Admission::~Admission() {
  if (m_spare >= 0) {
    ::close(m_spare);
  }
}

std::optional<Admission::Slot> Admission::admit() {
  {
    const std::lock_guard lock(m_mutex);
    if (m_waiting >= m_max) {
      return std::nullopt;
    }
    ++m_waiting;
  }
  return Slot(shared_from_this());
}

size_t Admission::waiting() const {
  const std::lock_guard lock(m_mutex);
  return m_waiting;
}

bool Admission::shed(int listener) {
  const std::lock_guard lock(m_mutex);
  if (m_spare >= 0) {
    ::close(m_spare);
    m_spare = -1;
  }
  int taken = -1;
  do {
    taken = ::accept(listener, nullptr, nullptr);
  } while (taken < 0 && errno == EINTR);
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
  zav_core::log::debug(k_target, "descriptor limit", {{"nofile", now}});
}

}  // namespace zavd::server
