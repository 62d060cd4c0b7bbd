// The Unix socket's line transport in-process, over a socket pair, with a
// line limit short enough to watch it work.

#include "zavd/server/unix_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zavd::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UnixTransportTest : public ::testing::Test {
 protected:
  UnixTransportTest() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    m_peer = fds[1];
    net::local::stream_protocol::socket socket(m_io);
    socket.assign(net::local::stream_protocol(), fds[0]);
    m_transport = std::make_shared<UnixTransport>(std::move(socket), StreamLimits{1000ms, 5000ms});
    m_transport->start();
  }
  ~UnixTransportTest() override {
    m_stop = true;
    if (m_sender.joinable()) {
      m_sender.join();
    }
    m_transport->close();
    m_io.restart();
    m_io.run_for(50ms);
    ::close(m_peer);
  }

  // Sends `text` one byte every `gap` from another thread.
  void trickle(std::string text, std::chrono::milliseconds gap) {
    m_sender = std::thread([this, text = std::move(text), gap] {
      for (const char c : text) {
        if (m_stop || ::send(m_peer, &c, 1, MSG_NOSIGNAL) != 1) {
          return;
        }
        std::this_thread::sleep_for(gap);
      }
    });
  }

  // The next message, or none at the end of the stream; with the time it took.
  std::pair<std::optional<Incoming>, std::chrono::milliseconds> next(
      std::chrono::milliseconds at_most) {
    std::optional<std::optional<Incoming>> got;
    auto transport = m_transport;
    net::co_spawn(
        m_io,
        [transport, &got]() -> net::awaitable<void> { got.emplace(co_await transport->next()); },
        net::detached);
    const auto start = Clock::now();
    m_io.restart();
    while (!got && Clock::now() - start < at_most) {
      m_io.run_for(10ms);
      m_io.restart();
    }
    EXPECT_TRUE(got.has_value()) << "next() did not complete";
    return {got.value_or(std::nullopt),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }

  // Writes `text` as one line; whether it was written, or none when the
  // write did not end within `at_most`.
  std::optional<bool> write(const std::string& text, std::chrono::milliseconds at_most) {
    std::optional<bool> done;
    auto transport = m_transport;
    net::co_spawn(
        m_io,
        [transport, &text, &done]() -> net::awaitable<void> {
          done = co_await transport->write(text);
        },
        net::detached);
    const auto start = Clock::now();
    m_io.restart();
    while (!done && Clock::now() - start < at_most) {
      m_io.run_for(10ms);
      m_io.restart();
    }
    return done;
  }

  net::io_context m_io;
  std::shared_ptr<UnixTransport> m_transport;
  int m_peer = -1;
  std::thread m_sender;
  std::atomic<bool> m_stop{false};
};

TEST_F(UnixTransportTest, ALineMayArriveSlowlyWithinTheLimitAndSilenceBetweenLinesIsFine) {
  trickle("hi\n", 200ms);
  auto [first, took] = next(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "hi");
  m_sender.join();

  std::this_thread::sleep_for(1500ms);  // longer than the line limit, between lines
  trickle("ok\n", 1ms);
  auto [second, _] = next(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "ok");
}

// A byte every 300 ms keeps every read short; the limit still runs from the
// line's first byte, so the connection ends after about a second.
TEST_F(UnixTransportTest, ATricklingLineEndsTheStreamAtTheLimitFromItsFirstByte) {
  trickle(std::string(100, 'x'), 300ms);
  auto [got, took] = next(10s);
  EXPECT_FALSE(got);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

// What fits in the socket's buffer goes at once and the rest waits for room;
// a peer that stops reading ends the write at the write limit (5 s here).
TEST_F(UnixTransportTest, ALineBeyondTheSocketsBufferArrivesWholeAndAStalledReaderEndsIt) {
  const std::string line(4 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    while (received.size() < line.size() + 1) {
      const ssize_t n = ::recv(m_peer, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        return;
      }
      received.append(chunk, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(write(line, 10s), true);
  reader.join();
  EXPECT_TRUE(received == line + "\n") << received.size() << " bytes";

  const auto start = Clock::now();
  EXPECT_EQ(write(line, 10s), false);
  EXPECT_GE(Clock::now() - start, 4500ms);
}

}  // namespace
}  // namespace zavd::server
