#pragma once
// The fixture of the end-to-end tests with the real pi: the real zavd over
// its socket, with pi on its PATH and pi's home pointing at the scripted
// model, offline. One connection asks; a second one only watches the
// "thread.event" notifications, so a test can wait for what pi did.

#include "daemon_fixture.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_test {

class PiDaemonTest : public DaemonTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    ZAV_REQUIRE_PEER(pi, "pi");
    m_model = std::make_unique<ScriptedModel>(m_tmp.path());
    ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
    for (const auto& [name, value] : pi_home(home(), pi, *m_model)) {
      m_extra_env[name] = value;
    }
    before_start(pi);
    std::filesystem::create_directories(work());
    m_daemon = start();
    ASSERT_TRUE(m_daemon->running()) << log();
    m_client.emplace(authenticated());
    m_watcher.emplace(authenticated());
    m_agent = ok(
        "agents.save",
        {{"name", "worker"}, {"harness", "pi"}, {"autonomy", 2}, {"cwd", work().string()}})["id"];
  }

  void TearDown() override {
    // The daemon stops its pi processes before the folder goes: killed
    // outright, it would leave them writing into it as it is removed.
    if (m_daemon) {
      m_daemon->signal(SIGTERM);
      m_daemon->wait(std::chrono::seconds(10));
    }
  }

  // Stops the daemon with SIGTERM and starts another on the same data
  // directory and environment, with new connections and no events seen;
  // its log is log(n).
  void restart(int n) {
    m_run = n;
    m_client.reset();
    m_watcher.reset();
    m_daemon->signal(SIGTERM);
    ASSERT_EQ(m_daemon->wait(std::chrono::seconds(30)), 0) << log();
    m_events.clear();
    m_daemon = start(n);
    ASSERT_TRUE(m_daemon->running()) << log(n);
    m_client.emplace(authenticated());
    m_watcher.emplace(authenticated());
  }

  // Sends `text` to `thread`, stopped mid-turn by a restart just now, and
  // expects the session to be driven again at once: the stopped harness's
  // last writes are moments old, and they were the daemon's own.
  void send_right_after_restart(const std::string& thread, const std::string& text) {
    const json stored = ok("threads.get", {{"threadId", thread}});
    const std::filesystem::path file = stored["session"].value("path", "");
    ASSERT_TRUE(std::filesystem::exists(file)) << stored;
    const auto age =
        std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(file);
    ASSERT_LT(age, std::chrono::seconds(25)) << "the session file must be fresh for this to tell";
    const json sent = answer("threads.send", {{"threadId", thread}, {"text", "SAY:" + text}});
    ASSERT_TRUE(sent.contains("result")) << sent << "\n" << log(m_run);
    EXPECT_TRUE(until(item_is(thread, "assistant", text)));
    EXPECT_TRUE(until(status_is(thread, "idle")));
  }

  // Called with the real pi once the daemon's environment is set, before it
  // starts.
  virtual void before_start(const Peer& /*pi*/) {}

  // The folder pi works in.
  std::filesystem::path work() const { return m_tmp / "work"; }

  // One request on the asking connection, waiting up to `limit` for its
  // answer (a start waits for pi's first turn).
  json answer(std::string_view method, const json& params,
              std::chrono::seconds limit = std::chrono::seconds(90)) {
    const int id = ++m_id;
    m_client->send(request(id, method, params));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = m_client->read_line(std::chrono::milliseconds(500));
      if (!line) {
        continue;
      }
      json message = json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
    }
    ADD_FAILURE() << "no answer to " << method << " within " << limit.count() << " s\n" << log();
    return nullptr;
  }

  json ok(std::string_view method, const json& params,
          std::chrono::seconds limit = std::chrono::seconds(90)) {
    const json reply = answer(method, params, limit);
    EXPECT_TRUE(reply.contains("result")) << method << " " << params << ": " << reply;
    return reply.value("result", json());
  }

  // The params of the watcher's next "thread.event" that `match` accepts,
  // within `limit`; every event read on the way is kept in `m_events`.
  std::optional<json> until(const std::function<bool(const json&)>& match,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = m_watcher->read_line(std::chrono::milliseconds(500));
      if (!line) {
        continue;
      }
      json message = json::parse(*line);
      if (message.value("method", "") != "thread.event") {
        continue;
      }
      m_events.push_back(message["params"]);
      if (match(message["params"])) {
        return message["params"];
      }
    }
    ADD_FAILURE() << "no such event within " << limit.count() << " s; seen:\n" << seen();
    return std::nullopt;
  }

  // Matchers for `until`.
  static std::function<bool(const json&)> status_is(std::string thread, std::string status) {
    return [=](const json& e) {
      return e["type"] == "state" && e["live"]["threadId"] == thread &&
             e["live"]["status"] == status;
    };
  }
  static std::function<bool(const json&)> item_is(std::string thread, std::string kind,
                                                  std::string text) {
    return [=](const json& e) {
      return e["type"] == "item" && e["threadId"] == thread && e["item"]["kind"] == kind &&
             e["item"]["text"] == text;
    };
  }
  static std::function<bool(const json&)> partial_of(std::string thread) {
    return [=](const json& e) { return e["type"] == "partial" && e["threadId"] == thread; };
  }

  // The texts of the items of `kind` for `thread` seen so far.
  std::vector<std::string> texts(const std::string& thread, const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : m_events) {
      if (e["type"] == "item" && e["threadId"] == thread && e["item"]["kind"] == kind) {
        out.push_back(e["item"]["text"]);
      }
    }
    return out;
  }

  std::string seen() const {
    std::string out;
    for (const auto& e : m_events) {
      const std::string line = e.dump();
      out += line.size() > 300 ? line.substr(0, 300) + " …\n" : line + "\n";
    }
    return out;
  }

  std::unique_ptr<ScriptedModel> m_model;
  std::unique_ptr<ChildProcess> m_daemon;
  std::optional<LineClient> m_client;
  std::optional<LineClient> m_watcher;
  std::vector<json> m_events;
  std::string m_agent;
  int m_run = 0;  // the number of the daemon's current log
};

}  // namespace zav_test
