#include "zavd/live/attach.hpp"

#include "live_fixture.hpp"
#include "support/async.hpp"
#include "zavd/wire_error.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace event = drivers::event;
namespace types = zav_protocol::types;
using namespace std::chrono_literals;

const RpcError k_limit{-32010, "at most 8 agents can run at once; stop one first", std::nullopt};

class AttachTest : public zav_test::LiveTest {};

TEST_F(AttachTest, AttachingMakesTheDriverTheOwnerAndKeepsTheQueue) {
  auto session = registry().get_or_insert("t1", types::ImportSource::claude);
  {
    auto s = session->lock();
    s->live.status = types::ThreadStatus::failed;
    s->live.error = "old";
    s->model = "m";
    s->queue.push_back(drivers::Prompt{"waiting", {}});
  }
  auto outcome = attach(session);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), (Capabilities{true, false, false}));
  auto s = session->lock();
  EXPECT_EQ(s->live.owner, types::LiveOwner::driver);
  EXPECT_EQ(s->live.status, types::ThreadStatus::idle);
  EXPECT_EQ(s->live.error, std::nullopt);
  EXPECT_EQ(s->model, std::nullopt);
  EXPECT_TRUE(s->driver && s->stopped);
  EXPECT_EQ(s->queue.size(), 1u);
}

TEST_F(AttachTest, TheNinthDriverIsRefusedAndNothingStarts) {
  // Eight drivers, each busy: nothing can make room.
  for (int i = 0; i < 8; ++i) {
    attached(fmt::format("t{}", i))->lock()->in_turn = true;
  }
  auto ninth = registry().get_or_insert("t8", types::ImportSource::pi);
  auto outcome = attach(ninth);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(*failure(outcome), k_limit);
  EXPECT_EQ(starts(), 8u);
  EXPECT_EQ(registry().running_count(), 8u);
  EXPECT_EQ(ninth->lock()->live.owner, types::LiveOwner::none);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(driver(i).take_commands().empty()) << "driver " << i << " was told something";
  }

  // A driver that ends gives its slot back.
  driver(0).send(event::Exited{});
  ASSERT_TRUE(eventually([&] { return registry().slots_taken() == 7; }));
  EXPECT_TRUE(attach(ninth).ok());
}

// With every slot taken, a start stops the driver idle longest, as the idle
// reaper would, and takes its slot. Busy ones are passed over: in a turn,
// asking a question, with messages queued, starting, or about to be sent to.
TEST_F(AttachTest, ANinthStartStopsTheDriverIdleLongest) {
  std::vector<std::shared_ptr<LiveSession>> sessions;
  for (int i = 0; i < 8; ++i) {
    const std::string key = i == 4 ? "pending:01J0000000000000000000000" : fmt::format("t{}", i);
    sessions.push_back(attached(key));
    m_clock->advance(1s);
  }
  sessions[0]->lock()->in_turn = true;
  sessions[1]->lock()->live.questions.push_back(zav_protocol::live::Question{});
  sessions[2]->lock()->queue.push_back(drivers::Prompt{"later", {}});
  const auto claim = registry().claim("t3");
  // t4 is starting (a pending key); t5 is the idle one attached first.
  auto ninth = registry().get_or_insert("t8", types::ImportSource::pi);
  auto outcome =
      zav_test::spawn_future(m_io, attach_driver(m_state, ninth, drivers::DriverOptions{}));
  ASSERT_TRUE(eventually([&] { return !driver(5).take_commands().empty(); }));
  EXPECT_EQ(starts(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    if (i != 5) {
      EXPECT_TRUE(driver(i).take_commands().empty()) << "driver " << i << " was told something";
    }
  }
  // Its runner ends as it would; then the new driver starts in its slot.
  driver(5).send(event::Exited{});
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(outcome.get().ok());
  EXPECT_EQ(starts(), 9u);
  EXPECT_EQ(registry().slots_taken(), 8u);
  EXPECT_EQ(ninth->lock()->live.owner, types::LiveOwner::driver);
  EXPECT_FALSE(sessions[5]->lock()->driver);
}

// A stopped driver that does not end in time leaves the start refused, and
// the limit whole.
TEST_F(AttachTest, AStopThatDoesNotEndInTimeRefusesTheStart) {
  for (int i = 0; i < 8; ++i) {
    attached(fmt::format("t{}", i));
    m_clock->advance(1s);
  }
  auto ninth = registry().get_or_insert("t8", types::ImportSource::pi);
  auto outcome =
      zav_test::spawn_future(m_io, attach_driver(m_state, ninth, drivers::DriverOptions{}));
  ASSERT_EQ(outcome.wait_for(k_room_wait + 5s), std::future_status::ready);
  auto got = outcome.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(*failure(got), k_limit);
  EXPECT_EQ(starts(), 8u);
  EXPECT_EQ(registry().slots_taken(), 8u);
  // Only the oldest was told, once.
  EXPECT_EQ(driver(0).take_commands().size(), 1u);
  for (size_t i = 1; i < 8; ++i) {
    EXPECT_TRUE(driver(i).take_commands().empty()) << "driver " << i << " was told something";
  }
}

TEST_F(AttachTest, ADriverThatCannotStartAnswersItsErrorChain) {
  m_state->set_driver_starter(
      [](drivers::DriverOptions) -> zav_core::Result<drivers::DriverHandle> {
        return zav_core::Error::os(ENOENT).context("spawn pi");
      });
  auto session = registry().get_or_insert("t1", types::ImportSource::pi);
  auto outcome = attach(session);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(failure(outcome)->code, -32012);
  EXPECT_EQ(failure(outcome)->message, "spawn pi: No such file or directory (os error 2)");
  EXPECT_EQ(registry().slots_taken(), 0u);
  EXPECT_EQ(session->lock()->live.owner, types::LiveOwner::none);
}

// Attaches run on several threads at once here, as RPC handlers do.
class ConcurrentAttachTest : public zav_test::LiveTest {
 protected:
  ConcurrentAttachTest() : LiveTest(9) {}
};

TEST_F(ConcurrentAttachTest, TwoCallersThatFindASessionIdleStartOneDriver) {
  auto session = registry().get_or_insert("t1", types::ImportSource::pi);
  // Preparing takes a while (store reads, the open-elsewhere check), which
  // is when a second caller would also find the session idle.
  PrepareAttach prepare = []() -> net::awaitable<zav_core::Result<drivers::DriverOptions>> {
    net::steady_timer timer(co_await net::this_coro::executor, 30ms);
    co_await timer.async_wait(net::use_awaitable);
    drivers::DriverOptions options;
    options.harness = types::Harness::pi;
    co_return options;
  };
  auto first = zav_test::spawn_future(m_io, ensure_attached(m_state, session, prepare));
  auto second = zav_test::spawn_future(m_io, ensure_attached(m_state, session, prepare));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(starts(), 1u);
  EXPECT_NE(a.value().started, b.value().started);
  EXPECT_EQ(registry().slots_taken(), 1u);
}

TEST_F(ConcurrentAttachTest, ARefusedPrepareStartsNothing) {
  auto session = registry().get_or_insert("t1", types::ImportSource::pi);
  PrepareAttach prepare = []() -> net::awaitable<zav_core::Result<drivers::DriverOptions>> {
    co_return zav_core::Error::busy("this session is open in a terminal; return it to chat first");
  };
  auto outcome = run(ensure_attached(m_state, session, prepare));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(failure(outcome)->code, -32010);
  EXPECT_EQ(starts(), 0u);
}

// Nine starts of new threads at once: each is starting, none can be stopped
// for another, and the limit holds.
TEST_F(ConcurrentAttachTest, NineStartsAtOnceGiveExactlyOneRefusal) {
  m_start_delay = 50ms;
  std::vector<std::future<zav_core::Result<Capabilities>>> pending;
  for (int i = 0; i < 9; ++i) {
    auto session = registry().get_or_insert(fmt::format("pending:01J00000000000000000000{:03}", i),
                                            types::ImportSource::pi);
    drivers::DriverOptions options;
    options.harness = types::Harness::pi;
    pending.push_back(
        zav_test::spawn_future(m_io, attach_driver(m_state, session, std::move(options))));
  }
  int refused = 0;
  for (auto& outcome : pending) {
    auto got = outcome.get();
    if (const auto error = failure(got)) {
      EXPECT_EQ(*error, k_limit);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(starts(), 8u);
  EXPECT_EQ(registry().running_count(), 8u);
}

// Two starts that both find eight idle drivers stop two different ones, and
// never run more than eight.
TEST_F(ConcurrentAttachTest, StartsThatMakeRoomAtOnceStopOneDriverEach) {
  for (int i = 0; i < 8; ++i) {
    attached(fmt::format("t{}", i));
    m_clock->advance(1s);
  }
  std::vector<std::future<zav_core::Result<Capabilities>>> pending;
  for (int i = 8; i < 10; ++i) {
    auto session = registry().get_or_insert(fmt::format("t{}", i), types::ImportSource::pi);
    drivers::DriverOptions options;
    options.harness = types::Harness::pi;
    pending.push_back(
        zav_test::spawn_future(m_io, attach_driver(m_state, session, std::move(options))));
  }
  // Each stopped runner ends when told; the two oldest are the ones told.
  std::vector<size_t> told;
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < 8; ++i) {
      if (!driver(i).take_commands().empty()) {
        told.push_back(i);
        driver(i).send(event::Exited{});
      }
    }
    return told.size() >= 2;
  }));
  for (auto& outcome : pending) {
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(outcome.get().ok());
  }
  EXPECT_EQ(told, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(starts(), 10u);
  EXPECT_EQ(registry().slots_taken(), 8u);
  EXPECT_LE(registry().running_count(), 8u);
}

}  // namespace
}  // namespace zavd::live
