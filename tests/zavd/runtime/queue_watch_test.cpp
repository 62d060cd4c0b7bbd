/*
 * Checks how the queue, the watch and the signal behave when one side goes away: items already
 * sent are still delivered, the last value stays readable, and a waiter gets an end instead of
 * hanging. Dropping a side is played by moving it into a local that dies at the end of its block.
 */
#include "support/async.hpp"
#include "zavd/runtime/queue.hpp"
#include "zavd/runtime/signal.hpp"
#include "zavd/runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using zavd::runtime::make_queue;
using zavd::runtime::make_watch;
using zavd::runtime::Queue;

TEST(QueueTest, DeliversInOrderThenEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_queue<int>();
  // A second sender on the same queue, held in an optional so that reset can drop it at a chosen
  // point.
  std::optional<Queue<int>::Sender> second(tx);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(second->send(2));
  { auto dropped = std::move(tx); }
  EXPECT_FALSE(rx.finished());  // one sender is left
  EXPECT_TRUE(second->send(3));
  second.reset();
  std::vector<int> got;
  // The coroutine reads its captures through the lambda object, a temporary that lives until this
  // statement ends. run_sync has to finish the coroutine within it.
  zav_test::run_sync([&, &receiver = rx]() -> net::awaitable<int> {
    while (auto item = co_await receiver.recv()) {
      got.push_back(*item);
    }
    co_return 0;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // Finished takes both: no sender left and nothing still queued.
  EXPECT_TRUE(rx.finished());
}

TEST(QueueTest, ReadyTakesNothingAndSendsAfterCloseAreRefused) {
  auto [tx, rx] = make_queue<std::string>();
  net::io_context io;
  bool ready = false;
  net::co_spawn(
      io,
      [&rx = rx, &ready]() -> net::awaitable<void> {
        co_await rx.ready();
        ready = true;
      },
      net::detached);
  // Long enough for the coroutine to start and reach its wait; with the queue empty it must still
  // be there afterwards.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ready);
  std::thread producer([&tx = tx] { tx.send("late"); });
  producer.join();
  // An io_context that stopped or ran out of work returns from run at once until it is restarted.
  io.restart();
  io.run();
  EXPECT_TRUE(ready);
  // The item is still here, so ready only announced it.
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("late"));
  tx.close();
  EXPECT_FALSE(tx.send("after close"));
  EXPECT_TRUE(rx.finished());
}

TEST(QueueTest, SendingToAGoneReceiverIsDropped) {
  auto [tx, rx] = make_queue<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

TEST(WatchTest, AValueSetBeforeAnyoneWaitsIsSeenByALaterWaiter) {
  auto [tx, rx] = make_watch<std::optional<std::string>>(std::nullopt);
  tx.set("pi:abc");
  auto later = rx;  // made after the value was set
  auto found = zav_test::run_sync(
      later.wait_for([](const std::optional<std::string>& v) { return v.has_value(); }));
  ASSERT_TRUE(found.has_value());
  // The outer optional says whether the condition was met, the inner one is the watched value.
  EXPECT_EQ(**found, "pi:abc");
}

TEST(WatchTest, ChangedReportsEachChangeThenTheSendersEnd) {
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_EQ(rx.get(), 0);
  tx.set(1);
  // The value was set before this wait began, and the change still counts as unseen.
  EXPECT_TRUE(zav_test::run_sync(rx.changed()));
  EXPECT_EQ(rx.get(), 1);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(zav_test::run_sync(rx.changed()));
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.get(), 1);  // the last value stays readable
  // The value stays 1 and no sender is left to set 2, so the wait ends empty.
  auto none = zav_test::run_sync(rx.wait_for([](int v) { return v == 2; }));
  EXPECT_FALSE(none.has_value());
}

}  // namespace

// At shutdown the io_context throws away a waiting receive before the
// waiter's frame is destroyed; a frame destroyed in between may notify (an
// import run's lock guard does). That notification must not touch the
// receive thrown away.
TEST(SignalTest, ANotificationWhileTheRuntimeIsTornDownIsHarmless) {
  // Declared outside the block, so it outlives the io_context and both coroutine frames.
  zavd::runtime::Signal signal;
  {
    net::io_context io;
    auto strand = net::make_strand(io);
    struct NotifyOnExit {
      zavd::runtime::Signal& signal;
      // Runs when the frame is destroyed, which here happens during the io_context's own teardown.
      ~NotifyOnExit() { signal.notify_all(); }
    };
    net::co_spawn(
        strand,
        [&]() -> net::awaitable<void> {
          NotifyOnExit notify{signal};
          // An hour never passes in the test, so this frame is still suspended when io goes.
          net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(net::use_awaitable);
        },
        net::detached);
    net::co_spawn(
        strand, [&]() -> net::awaitable<void> { co_await signal.wait(signal.epoch()); },
        net::detached);
    io.poll();  // one task waits on its timer, the other on the signal
  }
  // Both waiters are gone by now, and this notification must not reach for either.
  signal.notify_all();
}
