// threads.start with a hermes agent over the daemon's socket. hermes cannot
// be installed here: its fake speaks the Agent Client Protocol and writes the
// state.db that the hermes importer reads, so the start can find its thread.

#include "daemon_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class HermesSocketTest : public DaemonTest {
 protected:
  void SetUp() override {
    const fs::path bin = m_tmp / "bin";
    fs::create_directories(bin);
    fs::create_directories(work());
    const fs::path fake = fs::path(__FILE__).parent_path().parent_path() / "drivers/fake_hermes.py";
    fs::copy_file(fake, bin / "hermes");
    fs::permissions(bin / "hermes", fs::perms::owner_all);
    m_extra_env["PATH"] = bin.string() + ":/usr/bin:/bin";
    m_extra_env["FAKE_LOG"] = (m_tmp / "hermes.log").string();
  }

  fs::path work() const { return m_tmp / "work"; }

  // The answer to one request, keeping the notifications read on the way.
  json ask(LineClient& c, std::string_view method, const json& params) {
    const int id = ++m_id;
    c.send(request(id, method, params));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = c.read_line(500ms);
      if (!line) {
        continue;
      }
      json message = json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
      if (message.value("method", "") == "thread.event") {
        m_events.push_back(message["params"]);
      }
    }
    ADD_FAILURE() << "no answer to " << method << "\n" << log();
    return nullptr;
  }

  // Reads "thread.event" notifications until one for `thread` says idle.
  bool until_idle(LineClient& c, const std::string& thread) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = c.read_line(500ms);
      if (!line) {
        continue;
      }
      json message = json::parse(*line);
      if (message.value("method", "") != "thread.event") {
        continue;
      }
      m_events.push_back(message["params"]);
      const json& e = m_events.back();
      if (e["type"] == "state" && e["live"]["threadId"] == thread &&
          e["live"]["status"] == "idle") {
        return true;
      }
    }
    return false;
  }

  std::string seen() const {
    std::string out;
    for (const auto& e : m_events) {
      out += e.dump() + "\n";
    }
    return out;
  }

  std::vector<json> m_events;
};

TEST_F(HermesSocketTest, StartAnswersTheStoredThreadAndTheTurnReachesTheSocketAndTranscript) {
  auto daemon = start();
  auto c = authenticated();
  auto watcher = authenticated();
  const json agent =
      ask(c, "agents.save",
          {{"name", "helper"}, {"harness", "hermes"}, {"autonomy", 2}, {"cwd", work().string()}});
  ASSERT_TRUE(agent.contains("result")) << agent;

  const json started =
      ask(c, "threads.start", {{"agentId", agent["result"]["id"]}, {"text", "hello"}});
  ASSERT_TRUE(started.contains("result")) << started << "\n" << log();
  const json thread = started["result"];
  const std::string id = thread["id"];
  EXPECT_EQ(thread["harness"], "hermes");
  EXPECT_EQ(thread["agentId"], agent["result"]["id"]);
  EXPECT_EQ(thread["cwd"], work().string());
  EXPECT_EQ(thread["session"]["harness"], "hermes");
  EXPECT_TRUE(thread["session"]["sessionId"].get<std::string>().starts_with("ses-")) << thread;
  // The same thread.
  EXPECT_EQ(settled_fields(ask(c, "threads.get", {{"threadId", id}})["result"]),
            settled_fields(thread));

  // The turn's reply streams to a watcher, under the pending key before the
  // start answered and the thread's id after.
  ASSERT_TRUE(until_idle(watcher, id)) << seen() << log();
  const auto replied = [&](const json& e) {
    return e["type"] == "item" && e["item"]["kind"] == "assistant" &&
           e["item"]["text"] == "Hi there";
  };
  EXPECT_TRUE(std::any_of(m_events.begin(), m_events.end(), replied)) << seen();
  EXPECT_TRUE(std::any_of(m_events.begin(), m_events.end(), [&](const json& e) {
    return e["type"] == "partial" && e["kind"] == "assistant";
  })) << seen();

  // What hermes stored is the thread's transcript; its usage is the live one.
  const json page = ask(c, "threads.transcript", {{"threadId", id}});
  ASSERT_TRUE(page.contains("result")) << page;
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : page["result"]["items"]) {
    items.emplace_back(item["kind"], item.value("text", ""));
  }
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"user", "hello"},
                                                                     {"assistant", "Hi there"}}))
      << page;
  EXPECT_EQ(ask(c, "threads.context", {{"threadId", id}})["result"],
            json({{"used", 1200}, {"window", 200000}, {"model", nullptr}}));
}

}  // namespace
}  // namespace zav_test
