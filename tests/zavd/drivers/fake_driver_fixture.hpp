#pragma once
// The fixture of the driver tests that run a fake harness program: the
// Python fake in this folder installed under the harness's program name on a
// search path of its own, an io_context on a thread of its own, a blocking
// pool, and helpers that wait for the driver's events and read what the fake
// logged (one JSON line per message or run, in $FAKE_LOG).

#include "support/temp_dir.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zav_test {

namespace drivers = zavd::drivers;
using Json = zav_protocol::json::Value;
using namespace std::chrono_literals;

class FakeDriverTest : public ::testing::Test {
 public:
  static drivers::DriverCommand prompt(const std::string& text) {
    return drivers::command::Prompt{drivers::Prompt{text, {}}};
  }

  // The texts of the "system" items among `events`.
  static std::vector<std::string> system_texts(const std::vector<drivers::DriverEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (const auto* item = std::get_if<drivers::event::Item>(&event)) {
        using System = zav_protocol::live::TranscriptItem::System;
        if (const auto* system = std::get_if<System>(&item->item.body)) {
          out.push_back(system->text);
        }
      }
    }
    return out;
  }

  template <typename T>
  static const T* find(const std::vector<drivers::DriverEvent>& events) {
    for (const auto& event : events) {
      if (const auto* found = std::get_if<T>(&event)) {
        return found;
      }
    }
    return nullptr;
  }

 protected:
  FakeDriverTest() : m_guard(boost::asio::make_work_guard(m_io)) {
    m_thread = std::thread([this] { m_io.run(); });
    std::filesystem::create_directories(m_tmp / "bin");
    std::filesystem::create_directories(m_tmp / "work");
  }
  ~FakeDriverTest() override {
    stop();
    m_guard.reset();
    m_io.stop();
    m_thread.join();
  }

  // Installs `fake` (a file beside this one) as `program`.
  void install(const std::string& fake, const std::string& program) {
    const auto source = std::filesystem::path(__FILE__).parent_path() / fake;
    const auto target = m_tmp / "bin" / program;
    std::filesystem::copy_file(source, target);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  }

  // Options for `harness` run in the test's work folder, with the fake's
  // environment: its search path first, HOME in the test folder, the log,
  // and `extra` variables.
  drivers::DriverOptions options(zav_protocol::types::Harness harness,
                                 const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> vars{{"PATH", (m_tmp / "bin").string() + ":/usr/bin:/bin"},
                                            {"HOME", m_tmp.path().string()},
                                            {"FAKE_LOG", log_path().string()}};
    for (const auto& [name, value] : extra) {
      vars[name] = value;
    }
    drivers::DriverOptions out;
    out.harness = harness;
    out.cwd = (m_tmp / "work").string();
    out.executor = m_io.get_executor();
    out.environment = std::make_shared<zav_core::MapEnvironment>(std::move(vars));
    out.blocking = &m_pool;
    return out;
  }

  // Starts the driver; the test sends commands through `send`.
  void start(drivers::DriverOptions opts) {
    auto started = drivers::start_driver(std::move(opts));
    ASSERT_OK(started);
    m_handle.emplace(std::move(*started));
  }

  // Shuts the driver down and gives its last event; an orderly stop, so no
  // harness outlives the test's event loop.
  std::optional<drivers::event::Exited> stop() {
    std::optional<drivers::event::Exited> exited;
    if (!m_handle) {
      return exited;
    }
    send(drivers::command::Shutdown{});
    while (auto event = next_event(6s)) {
      if (auto* last = std::get_if<drivers::event::Exited>(&*event)) {
        exited = *last;
        break;
      }
    }
    m_handle.reset();
    return exited;
  }

  void send(drivers::DriverCommand command) { m_handle->commands.send(std::move(command)); }

  // The next event, or none after `limit`.
  std::optional<drivers::DriverEvent> next_event(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = m_handle->events->try_recv()) {
        return event;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Every event up to and including the first of type `T`; the test fails
  // when none comes within `limit`.
  template <typename T>
  std::vector<drivers::DriverEvent> until(std::chrono::milliseconds limit = 10s) {
    std::vector<drivers::DriverEvent> out;
    while (auto event = next_event(limit)) {
      out.push_back(std::move(*event));
      if (std::holds_alternative<T>(out.back())) {
        return out;
      }
    }
    ADD_FAILURE() << "no event of the awaited kind after " << out.size() << " others";
    return out;
  }

  std::filesystem::path log_path() const { return m_tmp / "fake.log"; }

  // What the fake logged so far, one value per line.
  std::vector<Json> logged() const {
    std::vector<Json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      out.push_back(Json::parse(line));
    }
    return out;
  }

  TempDir m_tmp;
  zavd::runtime::BlockingPool m_pool{2};  // outlives the tasks of the io_context
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
  std::thread m_thread;
  std::optional<drivers::DriverHandle> m_handle;
};

}  // namespace zav_test
