// threads.start over the daemon's socket with a pi that cannot run: it
// exits as soon as it starts, before it could report a session.

#include "daemon_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace zav_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FeedSocketTest : public DaemonTest {};

TEST_F(FeedSocketTest, APiThatExitsAtOnceFailsTheStartWithinSeconds) {
  const auto bin = m_tmp / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin / "pi", "#!/bin/sh\necho 'no model configured' >&2\nexit 1\n");
  ::chmod((bin / "pi").c_str(), 0755);
  const char* path = std::getenv("PATH");
  m_extra_env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  auto daemon = start();
  auto c = authenticated();
  const json agent =
      call(c, "agents.save", {{"name", "worker"}, {"harness", "pi"}, {"autonomy", 2}});
  ASSERT_TRUE(agent.contains("result")) << agent;

  const auto began = std::chrono::steady_clock::now();
  const json answer =
      call(c, "threads.start", {{"agentId", agent["result"]["id"]}, {"text", "hello"}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(answer["error"],
            json({{"code", -32012},
                  {"message", "pi exited before opening a session; see Import & Doctor"}}))
      << answer;
  // Nothing is left running or pending.
  EXPECT_EQ(call(c, "threads.live")["result"], json::array());
}

}  // namespace
}  // namespace zav_test
