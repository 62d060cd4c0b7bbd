// Sleeping on a hand-moved clock: a sleeper is parked on the clock exactly
// while it waits, and the fake clock moves from one parked deadline to the
// next only once the sleepers are asleep again.
#include "zavd/runtime/sleep.hpp"

#include "support/async.hpp"
#include "support/fake_clock.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

class SleepTest : public ::testing::Test {
 protected:
  SleepTest() : m_thread([this] { m_io.run(); }) {}
  ~SleepTest() override {
    m_work.reset();
    m_io.stop();
    m_thread.join();
  }

  static TimePoint at(std::chrono::milliseconds since_start) { return TimePoint(since_start); }

  // When a loop woke, in clock time.
  struct Wakes {
    std::vector<TimePoint> read() {
      std::lock_guard lock(mutex);
      return times;
    }
    std::mutex mutex;
    std::vector<TimePoint> times;
  };
  // Sleeps a second at a time, slow to get back to sleep, for ever.
  static net::awaitable<void> tick(const zav_test::FakeClock& clock, Wakes& wakes) {
    while (true) {
      co_await zavd::runtime::sleep_for(clock, 1s);
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(wakes.mutex);
      wakes.times.push_back(clock.monotonic());
    }
  }

  zav_test::FakeClock m_clock;
  Wakes m_woke;
  net::io_context m_io;
  net::executor_work_guard<net::io_context::executor_type> m_work = net::make_work_guard(m_io);
  std::thread m_thread;
};

TEST_F(SleepTest, ASleeperIsParkedUntilItsDeadlineAndTheClockStopsThere) {
  auto slept = zav_test::spawn_future(m_io, zavd::runtime::sleep_for(m_clock, 5s));
  ASSERT_TRUE(m_clock.wait_parked());
  EXPECT_EQ(m_clock.deadlines(), std::vector{at(5s)});
  ASSERT_TRUE(
      m_clock.advance_until([&] { return slept.wait_for(0s) == std::future_status::ready; }, 1min));
  EXPECT_EQ(m_clock.monotonic(), at(5s));
  EXPECT_TRUE(m_clock.deadlines().empty());

  // A deadline already reached parks nothing.
  auto due = zav_test::spawn_future(m_io, zavd::runtime::sleep_until(m_clock, at(5s)));
  EXPECT_EQ(due.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(m_clock.deadlines().empty());
}

TEST_F(SleepTest, AWaitWokenByItsSignalLetsGoOfTheClock) {
  zavd::runtime::Signal signal;
  auto woken = zav_test::spawn_future(m_io, zavd::runtime::wait_until(signal, 0, m_clock, at(10s)));
  ASSERT_TRUE(m_clock.wait_parked());
  signal.notify_all();
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  EXPECT_TRUE(m_clock.deadlines().empty());
  EXPECT_EQ(m_clock.monotonic(), at(0s));
}

// A loop that sleeps a second at a time sees every second the clock passes,
// however slowly it gets back to sleep; the clock never passes the span.
TEST_F(SleepTest, AdvanceByStopsAtEveryParkedDeadline) {
  auto ticks = zav_test::spawn_future(m_io, tick(m_clock, m_woke));
  ASSERT_TRUE(m_clock.advance_by(3500ms));
  EXPECT_EQ(m_clock.monotonic(), at(3500ms));
  EXPECT_EQ(m_woke.read(), (std::vector{at(1s), at(2s), at(3s)}));
  EXPECT_EQ(m_clock.deadlines(), std::vector{at(4s)});
  // A condition that never holds ends at the limit, the loop asleep again.
  EXPECT_FALSE(m_clock.advance_until([] { return false; }, 1500ms));
  EXPECT_EQ(m_clock.monotonic(), at(5s));
  EXPECT_EQ(m_woke.read().size(), 5u);
  EXPECT_EQ(m_clock.deadlines(), std::vector{at(6s)});
}

}  // namespace
