// Schedule runs over the daemon's socket with the real pi, offline: the
// schedule loop on the real clock starts a thread, and a run on demand
// continues one.
#include "live/pi_daemon_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace zav_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SchedulePiTest : public PiDaemonTest {
 protected:
  // The schedule `id` once its last run is recorded as something other than
  // running, within `limit`.
  json settled(const std::string& id, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& s : ok("schedules.list", nullptr)) {
        if (s["id"] == id) {
          last = s;
        }
      }
      if (!last["lastStatus"].is_null() && last["lastStatus"] != "running") {
        return last;
      }
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "schedule " << id << " did not finish a run: " << last << "\n" << log();
    return last;
  }
};

TEST_F(SchedulePiTest, ADueScheduleStartsAThreadAndARunOnDemandContinuesIt) {
  const int64_t due = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch() + 2s)
                          .count();
  const json once = ok("schedules.save", {{"title", "morning"},
                                          {"prompt", "first run"},
                                          {"when", {{"kind", "once"}, {"at", due}}},
                                          {"agentId", m_agent}});
  const json first = settled(once["id"]);
  EXPECT_EQ(first["lastStatus"], "done") << first;
  EXPECT_EQ(first["runCount"], 1) << first;
  ASSERT_TRUE(first["lastThreadId"].is_string()) << first;
  const std::string thread = first["lastThreadId"];
  const json stored = ok("threads.get", {{"threadId", thread}});
  EXPECT_EQ(stored["agentId"], m_agent);
  EXPECT_EQ(stored["harness"], "pi");

  // A schedule on that thread, run by hand long before it is due.
  const json again = ok("schedules.save", {{"title", "follow-up"},
                                           {"prompt", "second run"},
                                           {"when", {{"kind", "every"}, {"minutes", 600}}},
                                           {"threadId", thread}});
  ok("schedules.run", {{"scheduleId", again["id"]}});
  const json second = settled(again["id"]);
  EXPECT_EQ(second["lastStatus"], "done") << second;
  EXPECT_EQ(second["lastThreadId"], thread) << second;
  // pi took the message in the same thread.
  EXPECT_TRUE(until([&](const json& e) {
    return e["type"] == "item" && e["threadId"] == thread && e["item"]["kind"] == "user" &&
           std::string(e["item"]["text"]).find("second run") != std::string::npos;
  }));
  EXPECT_EQ(ok("threads.list", json::object())["total"], 1) << "no second thread";
}

}  // namespace
}  // namespace zav_test
