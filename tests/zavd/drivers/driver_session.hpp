#pragma once
// A driver started through `start_driver` and watched from a test: an
// io_context on a thread of its own runs the runner, and the test waits for
// events with a time limit. Events are rendered as short texts so that a
// failing comparison prints what came.

#include "zavd/drivers/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zav_test {

// "system: text", "assistant: text", "partial thinking: text", "turn ended",
// "turn ended (no dequeue)", "question zav:model select: a | b", …
inline std::string describe(const zavd::drivers::DriverEvent& e) {
  namespace event = zavd::drivers::event;
  using zav_protocol::live::TranscriptItem;
  if (const auto* item = std::get_if<event::Item>(&e)) {
    const auto& body = item->item.body;
    if (const auto* s = std::get_if<TranscriptItem::System>(&body)) {
      return "system: " + s->text;
    }
    if (const auto* u = std::get_if<TranscriptItem::User>(&body)) {
      return "user: " + u->text;
    }
    if (const auto* a = std::get_if<TranscriptItem::Assistant>(&body)) {
      return "assistant: " + a->text;
    }
    if (const auto* t = std::get_if<TranscriptItem::Thinking>(&body)) {
      return "thinking: " + t->text;
    }
    if (const auto* call = std::get_if<TranscriptItem::ToolCall>(&body)) {
      return "tool call " + call->name + ": " + call->input;
    }
    const auto& result = std::get<TranscriptItem::ToolResult>(body);
    return "tool result: " + result.output;
  }
  if (const auto* p = std::get_if<event::Partial>(&e)) {
    return fmt::format("partial {}: {}", p->kind.wire_name(), p->text);
  }
  if (const auto* s = std::get_if<event::SessionId>(&e)) {
    return "session " + s->key;
  }
  if (std::holds_alternative<event::TurnStarted>(e)) {
    return "turn started";
  }
  if (const auto* ended = std::get_if<event::TurnEnded>(&e)) {
    return ended->no_dequeue ? "turn ended (no dequeue)" : "turn ended";
  }
  if (const auto* error = std::get_if<event::TurnError>(&e)) {
    return "turn error: " + error->text;
  }
  if (const auto* queue = std::get_if<event::Queue>(&e)) {
    return fmt::format("queue: {}", fmt::join(queue->messages, " | "));
  }
  if (const auto* q = std::get_if<event::Question>(&e)) {
    return fmt::format("question {} {}: {}", q->question.id, q->question.kind.wire_name(),
                       fmt::join(q->question.options, " | "));
  }
  if (std::holds_alternative<event::TranscriptChanged>(e)) {
    return "transcript changed";
  }
  if (const auto* exited = std::get_if<event::Exited>(&e)) {
    return exited->reason ? "exited: " + *exited->reason : "exited";
  }
  return fmt::format("event #{}", e.index());
}

inline std::vector<std::string> describe(const std::vector<zavd::drivers::DriverEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(describe(e));
  }
  return out;
}

class DriverSession {
 public:
  DriverSession() : m_work(boost::asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~DriverSession() {
    // The handle first: the runner stops as if told to, then the loop ends.
    if (m_handle) {
      m_handle->commands = {};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (m_handle->events && std::chrono::steady_clock::now() < deadline && next()) {
      }
    }
    m_work.reset();
    m_io.stop();
    m_thread.join();
    m_handle.reset();
  }

  boost::asio::any_io_executor executor() { return m_io.get_executor(); }

  zav_core::Status start(zavd::drivers::DriverOptions options) {
    options.executor = executor();
    auto started = zavd::drivers::start_driver(std::move(options));
    if (!started.ok()) {
      return std::move(started).error();
    }
    m_handle.emplace(std::move(*started));
    return zav_core::ok();
  }

  zavd::drivers::DriverHandle& handle() { return *m_handle; }

  void send(zavd::drivers::DriverCommand command) { m_handle->commands.send(std::move(command)); }

  // The next event, or none when the queue ended or `limit` passed.
  std::optional<zavd::drivers::DriverEvent> next(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!m_pending.valid()) {
      m_pending = boost::asio::co_spawn(m_io, m_handle->events->recv(), boost::asio::use_future);
    }
    if (m_pending.wait_for(limit) != std::future_status::ready) {
      return std::nullopt;  // the receive stays pending for the next call
    }
    auto got = m_pending.get();
    m_pending = {};
    if (got) {
      m_seen.push_back(describe(*got));
      if (const auto* item = std::get_if<zavd::drivers::event::Item>(&*got)) {
        m_items.push_back(item->item);
      }
    }
    return got;
  }

  // Events up to and including the first that `stop` accepts; fails the test
  // when the queue ends or time runs out first.
  std::vector<zavd::drivers::DriverEvent> until(
      const std::function<bool(const zavd::drivers::DriverEvent&)>& stop,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<zavd::drivers::DriverEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto e = next(std::max(left, std::chrono::milliseconds(1)));
      if (!e) {
        ADD_FAILURE() << "no matching event; saw:\n  "
                      << fmt::format("{}", fmt::join(m_seen, "\n  "));
        return out;
      }
      out.push_back(std::move(*e));
      if (stop(out.back())) {
        return out;
      }
    }
  }

  template <typename Event>
  std::vector<zavd::drivers::DriverEvent> until(
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return until([](const auto& e) { return std::holds_alternative<Event>(e); }, limit);
  }

  std::vector<std::string> until_text(const std::string& text,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return describe(until([&](const auto& e) { return describe(e) == text; }, limit));
  }

  // Waits for `Exited` and returns its description.
  std::string wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto events = until<zavd::drivers::event::Exited>(limit);
    return events.empty() ? "" : describe(events.back());
  }

  // Everything seen so far, in order.
  const std::vector<std::string>& seen() const { return m_seen; }
  // Every transcript item seen so far, in order.
  const std::vector<zav_protocol::live::TranscriptItem>& items() const { return m_items; }

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
  std::optional<zavd::drivers::DriverHandle> m_handle;
  std::future<std::optional<zavd::drivers::DriverEvent>> m_pending;
  std::vector<std::string> m_seen;
  std::vector<zav_protocol::live::TranscriptItem> m_items;
};

}  // namespace zav_test
