#pragma once
// Who gets in. Anybody on this machine can open the TCP port, so strangers
// must not be able to use up what the owner's clients need: at most
// `k_max_unauthenticated` TCP connections may be waiting to say `hello` (a
// plain HTTP connection waits its whole life), further ones are closed at
// once; and one spare descriptor is held back, so that an accept loop that
// finds the process out of descriptors can still take the next connection
// off its listener (and close it) instead of spinning on it.
//
// The Unix socket is exempt from the cap: it lives in the private data
// directory with mode 0600, so only the owner reaches it, and the owner's
// local clients always get in.
//
// Threading: one Admission is shared by both accept loops and every
// connection; all of it may be used from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zavd::server {

// TCP connections that may wait to say hello at the same time.
inline constexpr size_t k_max_unauthenticated = 256;

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // One connection's place among those waiting to say hello, given back
  // when it is released or destroyed. An empty Slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : m_owner(std::move(other.m_owner)) {}
    Slot& operator=(Slot&& other) noexcept {
      release();
      m_owner = std::move(other.m_owner);
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class Admission;
    explicit Slot(std::shared_ptr<Admission> owner) : m_owner(std::move(owner)) {}
    std::shared_ptr<Admission> m_owner;
  };

  // Takes the spare descriptor (/dev/null); without one, `shed` finds none.
  explicit Admission(size_t max_unauthenticated = k_max_unauthenticated);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A slot for a new TCP connection; none when the cap is reached.
  std::optional<Slot> admit();
  // Connections holding a slot now.
  size_t waiting() const;

  // For an accept loop whose accept failed with EMFILE or ENFILE: frees the
  // spare, accepts the next pending connection on `listener` and closes it,
  // then takes the spare again. False when no connection was pending.
  bool shed(int listener);

 private:
  mutable std::mutex m_mutex;
  size_t m_max;
  size_t m_waiting = 0;
  int m_spare = -1;
};

// Raises the soft limit on open descriptors to the hard one, so that only
// the hard limit bounds the connections the owner may keep; logs the limit
// it ends with. A failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace zavd::server
