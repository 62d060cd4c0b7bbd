#pragma once
// The fixture of the live-session tests: a state on a temp data directory
// with a fake clock, the runtime's io_context on worker threads, and a
// scripted driver starter. Each started driver hands the test its command
// receiver and its event sender, so a test plays the runner: it sends
// events and reads what clients received and what commands the driver got.
// Re-imports after a turn read nothing of the machine's harness folders.

#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/importer.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav_test {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A source whose folders are never there, so a run over it reads nothing.
class AbsentImporter final : public zav_import::Importer {
 public:
  explicit AbsentImporter(zav_protocol::types::ImportSource source) : m_source(source) {}
  zav_protocol::types::ImportSource kind() const override { return m_source; }
  std::vector<std::filesystem::path> paths() const override { return {}; }
  bool present() const override { return false; }
  zav_core::Status scan(zav_import::ScanCtx&) const override { return zav_core::ok(); }
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread&) const override {
    return std::vector<zav_protocol::live::TranscriptItem>();
  }

 private:
  zav_protocol::types::ImportSource m_source;
};

// The test's ends of one started driver.
struct ScriptedDriver {
  zavd::drivers::DriverOptions options;
  zavd::drivers::CommandReceiver commands;
  zavd::drivers::EventSender events;

  void send(zavd::drivers::DriverEvent event) const { events.send(std::move(event)); }
  // Every command the driver got so far, oldest first.
  std::vector<zavd::drivers::DriverCommand> take_commands() {
    std::vector<zavd::drivers::DriverCommand> out;
    while (auto command = commands.try_recv()) {
      out.push_back(std::move(*command));
    }
    return out;
  }
};

class LiveTest : public ::testing::Test {
 protected:
  // Programs (terminals among them) are found and started with `environment`,
  // and the state reads its harness folders from it.
  explicit LiveTest(
      size_t io_threads = 1,
      std::shared_ptr<const zav_core::Environment> environment = zav_core::process_environment()) {
    auto opened = zavd::app::open_state(m_tmp / "data", *m_pool, m_clock, std::move(environment));
    EXPECT_TRUE(opened.ok());
    m_state = *opened;
    m_state->live().set_importers(
        [](auto source) { return std::make_unique<AbsentImporter>(source); });
    m_state->set_driver_starter(
        [this](zavd::drivers::DriverOptions options) { return start(std::move(options)); });
    m_events.emplace(m_state->events().subscribe());
    for (size_t i = 0; i < io_threads; ++i) {
      m_threads.emplace_back([this] { m_io.run(); });
    }
  }

  ~LiveTest() override {
    m_work.reset();
    m_io.stop();
    for (auto& thread : m_threads) {
      thread.join();
    }
    // Nothing runs tasks now, but jobs on the pool and store calls on the
    // state's store thread still post their results (and hold the tasks that
    // wait for them, and the state): they finish while the io_context exists.
    m_pool.reset();
    if (m_state) {
      m_state->finish_store_calls();
    }
  }

  zavd::live::LiveRegistry& registry() { return m_state->live(); }

  // Runs `task` on the io_context and waits for its value.
  template <typename T>
  T run(net::awaitable<T> task) {
    auto done = zav_test::spawn_future(m_io, std::move(task));
    // A hang detector, not a time limit: a sanitized run on a loaded machine
    // must never reach it.
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return done.get();
  }

  zav_core::Result<zavd::live::Capabilities> attach(
      const std::shared_ptr<zavd::live::LiveSession>& session) {
    zavd::drivers::DriverOptions options;
    options.harness = zav_protocol::types::Harness::pi;
    return run(zavd::live::attach_driver(m_state, session, std::move(options)));
  }

  // A session under `key` with a scripted driver attached; the driver is
  // `driver(index)`.
  std::shared_ptr<zavd::live::LiveSession> attached(const std::string& key) {
    auto session = registry().get_or_insert(key, zav_protocol::types::ImportSource::pi);
    auto outcome = attach(session);
    EXPECT_TRUE(outcome.ok());
    return session;
  }

  ScriptedDriver& driver(size_t index) {
    std::lock_guard lock(m_mutex);
    return *m_drivers.at(index);
  }
  // Polls `done` for up to 5 s; false when it never held.
  template <typename F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  size_t starts() {
    std::lock_guard lock(m_mutex);
    return m_drivers.size();
  }

  // The text of the next "thread.event" notification, waiting up to 5 s;
  // re-imports' transcriptChanged is passed over unless asked for. None when
  // nothing came.
  std::optional<std::string> next_event(bool with_transcript_changed = false,
                                        std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = m_events->try_recv();
      if (!got) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (!got->item || (*got->item)->method != "thread.event") {
        continue;
      }
      const auto& params = (*got->item)->params;
      if (!with_transcript_changed && params.is_object() &&
          params.value("type", std::string()) == "transcriptChanged") {
        continue;
      }
      return (*got->item)->to_text();
    }
    return std::nullopt;
  }
  // The params of the next "thread.event", parsed.
  nlohmann::json next_params(bool with_transcript_changed = false) {
    auto text = next_event(with_transcript_changed);
    EXPECT_TRUE(text) << "no thread.event arrived";
    return text ? nlohmann::json::parse(*text)["params"] : nlohmann::json();
  }

  // Options of a scripted start; change them before the attach.
  bool m_echoes_prompt = false;
  bool m_can_steer = true;
  bool m_can_follow_up = false;
  // Events every started driver has sent before its start returns.
  std::vector<zavd::drivers::DriverEvent> m_first_events;
  std::chrono::milliseconds m_start_delay{0};

  TempDir m_tmp;
  std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
  // Before the pool and the state, so it is destroyed after them: their
  // threads may still post completions to it as they finish.
  net::io_context m_io;
  std::unique_ptr<zavd::runtime::BlockingPool> m_pool =
      std::make_unique<zavd::runtime::BlockingPool>(2);
  std::shared_ptr<zavd::state::AppState> m_state;
  std::optional<zavd::runtime::Broadcast<zav_protocol::rpc::SharedNotification>::Receiver> m_events;

 private:
  zav_core::Result<zavd::drivers::DriverHandle> start(zavd::drivers::DriverOptions options) {
    // Slow starts widen the window in which concurrent attaches could race.
    std::this_thread::sleep_for(m_start_delay);
    auto [command_tx, command_rx] = zavd::runtime::make_queue<zavd::drivers::DriverCommand>();
    auto [event_tx, event_rx] = zavd::runtime::make_queue<zavd::drivers::DriverEvent>();
    zavd::drivers::DriverHandle handle;
    handle.commands = std::move(command_tx);
    handle.echoes_prompt = m_echoes_prompt;
    handle.can_steer = m_can_steer;
    handle.can_follow_up = m_can_follow_up;
    handle.events = std::make_unique<zavd::drivers::EventReceiver>(std::move(event_rx));
    for (const auto& event : m_first_events) {
      event_tx.send(event);
    }
    std::lock_guard lock(m_mutex);
    m_drivers.push_back(std::make_unique<ScriptedDriver>(
        ScriptedDriver{std::move(options), std::move(command_rx), std::move(event_tx)}));
    return handle;
  }

  net::executor_work_guard<net::io_context::executor_type> m_work = net::make_work_guard(m_io);
  std::vector<std::thread> m_threads;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<ScriptedDriver>> m_drivers;
};

}  // namespace zav_test
