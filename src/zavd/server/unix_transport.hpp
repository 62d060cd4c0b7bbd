#pragma once
// The Unix socket's side of a client connection: newline-delimited JSON-RPC
// messages over a stream socket, with the time limits every stream has.
//
// Threading: used from the connection's strand only, as MessageTransport says.

#include "zav_core/utf8.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"
#include "zavd/server/connection.hpp"
#include "zavd/server/deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace zavd::server {

// Time allowed for a whole line from its first bytes to its end, and for one
// message to be written; tests shorten them.
struct StreamLimits {
  std::chrono::milliseconds line = k_line_timeout;
  std::chrono::milliseconds write = k_write_timeout;
};

// A line transport over an accepted Unix socket. Lines are gathered in an
// 8 KiB read buffer; bytes of a line past the message limit are dropped up
// to its end. `start` must be called once, before the first `next`.
class UnixTransport final : public MessageTransport,
                            public std::enable_shared_from_this<UnixTransport> {
 public:
  explicit UnixTransport(boost::asio::local::stream_protocol::socket socket,
                         StreamLimits limits = {})
      : m_socket(std::move(socket)),
        m_limits(limits),
        m_read_deadline(m_socket.get_executor(), boost::asio::steady_timer::time_point::max()),
        m_write_deadline(m_socket.get_executor(), boost::asio::steady_timer::time_point::max()) {}

  void start() {
    auto ex = m_socket.get_executor();
    boost::asio::co_spawn(ex, watchdog(shared_from_this(), m_read_deadline),
                          runtime::log_failure("zavd::server", "read watchdog failed"));
    boost::asio::co_spawn(ex, watchdog(shared_from_this(), m_write_deadline),
                          runtime::log_failure("zavd::server", "write watchdog failed"));
  }

  bool is_open() const { return m_socket.is_open(); }

  boost::asio::awaitable<std::optional<Incoming>> next() override {
    while (!m_ended) {
      if (m_begin < m_end) {
        const char* data = m_buffer.data() + m_begin;
        const size_t available = m_end - m_begin;
        const auto* newline = static_cast<const char*>(std::memchr(data, '\n', available));
        const size_t take = newline != nullptr ? static_cast<size_t>(newline - data) : available;
        gather(data, take);
        m_begin += take;
        if (newline != nullptr) {
          ++m_begin;
          co_return finish_line(LineEnd::newline);
        }
      }
      if (m_eof) {
        if (m_line.empty() && !m_overflow) {
          break;
        }
        co_return finish_line(LineEnd::end_of_stream);
      }
      // The limit runs from the line's first bytes to its end, however they
      // trickle in: re-armed by every read, a byte every few seconds would
      // hold the connection and its buffer for ever.
      const bool in_line = !m_line.empty() || m_overflow;
      if (in_line && !m_line_timed) {
        m_read_deadline.expires_after(m_limits.line);
        m_line_timed = true;
      }
      auto [ec, n] =
          co_await m_socket.async_read_some(boost::asio::buffer(m_buffer), runtime::use_nothrow);
      if (ec == boost::asio::error::eof) {
        m_eof = true;
      } else if (ec) {
        break;
      }
      m_begin = 0;
      m_end = n;
    }
    m_ended = true;
    co_return std::nullopt;
  }

  boost::asio::awaitable<bool> write(const std::string& text) override {
    if (!m_socket.is_open()) {
      co_return false;
    }
    // Most lines fit in the socket's buffer: written at once, they need no
    // deadline (whose every move wakes the watchdog) and no completion hop.
    // Only what does not fit waits for room, under the deadline.
    boost::system::error_code ec;
    size_t done = 0;
    if (m_socket.non_blocking() || (m_socket.non_blocking(true, ec), !ec)) {
      done = m_socket.write_some(
          std::array<boost::asio::const_buffer, 2>{boost::asio::buffer(text),
                                                   boost::asio::buffer("\n", 1)},
          ec);
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        co_return false;
      }
    }
    if (done == text.size() + 1) {
      co_return true;
    }
    const std::array<boost::asio::const_buffer, 2> rest{
        boost::asio::buffer(text) + done,
        boost::asio::buffer("\n", 1) + (done > text.size() ? done - text.size() : 0)};
    m_write_deadline.expires_after(m_limits.write);
    auto [failed, n] = co_await boost::asio::async_write(m_socket, rest, runtime::use_nothrow);
    m_write_deadline.expires_at(boost::asio::steady_timer::time_point::max());
    co_return !failed;
  }

  void limit_message_bytes(size_t max) override { m_limit = max; }

  void finish_writing() override {
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::local::stream_protocol::socket::shutdown_send, ignored);
  }

  void close() override {
    boost::system::error_code ignored;
    m_socket.close(ignored);
    m_read_deadline.cancel();
    m_write_deadline.cancel();
  }

 private:
  enum class LineEnd { newline, end_of_stream };

  // Keeps the bytes of the current line until it passes the limit; after
  // that they are dropped up to the line's end. One byte of slack is for a
  // "\r" that comes off later.
  void gather(const char* data, size_t size) {
    if (m_overflow) {
      return;
    }
    if (m_line.size() + size > m_limit + 1) {
      m_overflow = true;
      std::string().swap(m_line);
      return;
    }
    m_line.append(data, size);
  }

  std::optional<Incoming> finish_line(LineEnd end) {
    if (std::exchange(m_line_timed, false)) {
      m_read_deadline.expires_at(boost::asio::steady_timer::time_point::max());
    }
    std::string line = std::move(m_line);
    m_line.clear();
    if (std::exchange(m_overflow, false)) {
      return Incoming{{}, true};
    }
    if (end == LineEnd::newline && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.size() > m_limit) {
      return Incoming{{}, true};
    }
    if (!zav_core::utf8::valid(line)) {
      m_ended = true;
      return std::nullopt;
    }
    return Incoming{std::move(line), false};
  }

  boost::asio::local::stream_protocol::socket m_socket;
  StreamLimits m_limits;
  boost::asio::steady_timer m_read_deadline;
  boost::asio::steady_timer m_write_deadline;
  std::array<char, 8192> m_buffer{};
  size_t m_begin = 0;
  size_t m_end = 0;
  std::string m_line;
  size_t m_limit = k_max_message_bytes;
  bool m_line_timed = false;  // the read deadline runs for the current line
  bool m_overflow = false;
  bool m_eof = false;
  bool m_ended = false;
};

}  // namespace zavd::server
