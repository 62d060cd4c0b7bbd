// The ground every real-program test stands on: the process is cut off from
// everything but loopback, and the installed pi answers from the scripted
// model.
#include "support/peers.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zav_test {
namespace {

TEST(Offline, NothingBeyondLoopbackIsReachableAndPiAnswersFromTheScriptedModel) {
  ZAV_REQUIRE_PEER(pi, "pi");

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(443);
  ::inet_pton(AF_INET, "1.1.1.1", &outside.sin_addr);
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&outside), sizeof(outside)), 0);
  ::close(s);

  TempDir tmp;
  ScriptedModel model(tmp.path());
  ASSERT_TRUE(model.running()) << model.stderr_text();
  std::map<std::string, std::optional<std::string>> env;
  for (auto& [name, value] : pi_home(tmp / "home", pi, model)) {
    env[name] = value;
  }
  const auto result = run_program(pi.program.string(), {"-p", "SAY:hello from the model"}, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("hello from the model"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace zav_test
