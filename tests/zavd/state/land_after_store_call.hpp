#pragma once
// Lands another writer's store calls between two store calls of the
// operation a test runs next: after that operation's k-th store call, the
// writer runs to its end before the operation goes on. Through the state's
// test seam; the writer's own store calls pass through untouched, and it
// fires once. The state keeps the writer: a writer that holds the state
// (a shared_ptr) makes a cycle that outlives the test; hold a plain pointer.

#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace zav_test {

class LandAfterStoreCall {
 public:
  using Writer = std::function<boost::asio::awaitable<void>()>;

  // Arms `state`'s seam, replacing any earlier one; counting starts now. Arm
  // it only while no store call is in flight.
  LandAfterStoreCall(zavd::state::AppState& state, size_t k, Writer writer)
      : m_armed(std::make_shared<Armed>()) {
    m_armed->k = k;
    m_armed->writer = std::move(writer);
    state.set_after_store_call([armed = m_armed] { return step(armed); });
  }

  // Spent: a task still running after the test's operation (a run it
  // started) passes through the seam untouched.
  ~LandAfterStoreCall() { m_armed->spent = true; }
  LandAfterStoreCall(const LandAfterStoreCall&) = delete;
  LandAfterStoreCall& operator=(const LandAfterStoreCall&) = delete;

  // Whether the writer has run (and finished).
  bool fired() const { return m_armed->done.load(); }

 private:
  struct Armed {
    size_t k = 0;
    Writer writer;
    std::atomic<size_t> calls{0};
    std::atomic<bool> firing{false};
    std::atomic<bool> done{false};
    std::atomic<bool> spent{false};
  };

  static boost::asio::awaitable<void> step(std::shared_ptr<Armed> armed) {
    if (armed->spent.load() || armed->firing.load() || ++armed->calls != armed->k) {
      co_return;
    }
    armed->firing = true;
    co_await armed->writer();
    armed->done = true;
  }

  std::shared_ptr<Armed> m_armed;
};

}  // namespace zav_test
