// Reading Tailscale's output, and running the program under its time limit
// against the fake tool of fake_tailscale.hpp.

#include "zavd/phone/tailscale.hpp"

#include "fake_tailscale.hpp"
#include "support/async.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace zavd::phone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zav_test::process_ended;
using zav_test::read_file;
using zav_test::write_file;

// Running and Stopped keep words of their own; NeedsLogin, NoState and NeedsMachineAuth all become
// needs-login, and a missing, null or other state becomes unknown. Every trailing dot is cut from
// the name, so "a.b.." gives "a.b", and "..." leaves nothing, which is reported as no name and not
// as an empty one.
TEST(TailscaleTest, StateMapsTheBackendStateAndTrimsTheDnsName) {
  using zav_test::tailscale_status_json;
  struct Case {
    std::string text;
    std::string word;
    std::optional<std::string> dns;
  };
  // A repeated key spoils the text as well: either BackendState alone would give a word, but with
  // both the answer is unknown.
  const std::vector<Case> cases{
      {tailscale_status_json("Running", "mac.ts.net."), "running", "mac.ts.net"},
      {tailscale_status_json("Stopped", "mac.ts.net"), "stopped", "mac.ts.net"},
      {tailscale_status_json("NeedsLogin", ""), "needs-login", std::nullopt},
      {tailscale_status_json("NoState", "..."), "needs-login", std::nullopt},
      {tailscale_status_json("NeedsMachineAuth", "a.b.."), "needs-login", "a.b"},
      {tailscale_status_json("Starting", "a"), "unknown", "a"},
      {R"({"Self":{"DNSName":"a."}})", "unknown", "a"},
      {R"({"BackendState":null,"Self":null})", "unknown", std::nullopt},
      // A warning printed after the JSON spoils the whole text.
      {tailscale_status_json("Running", "a") + "Warning: client version differs\n", "unknown",
       std::nullopt},
      {R"({"BackendState":"Running","BackendState":"Stopped"})", "unknown", std::nullopt},
      {"", "unknown", std::nullopt},
      {"failed to connect to local tailscaled", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    const TailscaleState got = parse_state(c.text);
    EXPECT_EQ(got.word, c.word) << c.text;
    EXPECT_EQ(got.dns_name, c.dns) << c.text;
  }
}

// The answer is the string under Web, then a key ending in ":443", then Handlers, "/" and Proxy. A
// step that is absent or of another type gives nullopt, as with the number 5 or a "/" that serves
// a Path.
TEST(TailscaleTest, ServeTargetIsTheProxyOfTheFirstHttpsHandler) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
  };
  // The proxy comes back as written, even "x"; judging whether it is ours is left to
  // is_our_target. The choice of key is final: a:443 has only "/api", so the answer is nullopt
  // although b:443 has a "/" handler.
  const std::vector<Case> cases{
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {R"({"Web":{"m.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8765"}}}}})",
       "http://127.0.0.1:8765"},
      {R"({"Web":{":443":{"Handlers":{"/":{"Proxy":"x"}}}}})", "x"},
      {R"({"Web":{"m.ts.net:8443":{"Handlers":{"/":{"Proxy":"x"}}}}})", std::nullopt},
      // Keys are taken in byte order, and only the first HTTPS one counts.
      {R"({"Web":{"b:443":{"Handlers":{"/":{"Proxy":"b"}}},"a:443":{"Handlers":{"/":{"Proxy":"a"}}}}})",
       "a"},
      {R"({"Web":{"a:443":{"Handlers":{"/api":{"Proxy":"a"}}},"b:443":{"Handlers":{"/":{"Proxy":"b"}}}}})",
       std::nullopt},
      {R"({"Web":{"a:443":{"Handlers":{"/":{"Proxy":5}}}}})", std::nullopt},
      {R"({"Web":{"a:443":{"Handlers":{"/":{"Path":"/srv"}}}}})", std::nullopt},
      {R"({"Web":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_target(c.text), c.target) << c.text;
  }
}

TEST(TailscaleTest, OnlyLoopbackTargetsOnOurPortAreOurs) {
  // The scheme may be missing and any trailing slashes are ignored, but the host must be one of
  // these two spellings.
  for (const char* ours : {"http://127.0.0.1:8765", "http://127.0.0.1:8765/",
                           "http://localhost:8765//", "127.0.0.1:8765", "localhost:8765"}) {
    EXPECT_TRUE(is_our_target(ours, 8765)) << ours;
  }
  // The port must match to its end, so 87650 is refused although it begins with 8765. A path after
  // the slash, https and an upper-case scheme are refused too.
  for (const char* other :
       {"http://127.0.0.1:8766", "https://127.0.0.1:8765", "http://127.0.0.1:87650",
        "http://[::1]:8765", "HTTP://localhost:8765", "http://127.0.0.1:8765/app", ""}) {
    EXPECT_FALSE(is_our_target(other, 8765)) << other;
  }
}

TEST(TailscaleTest, LoginLinkIsTheFirstWordOnTailscalesLoginSite) {
  // The bytes C2 A0 are a no-break space in UTF-8. It has to end a word as a plain space does, or
  // the second link would be glued to the first.
  const std::string said =
      "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n\t "
      "https://login.tailscale.com/f/serve?node=n1\xC2\xA0https://login.tailscale.com/second\n";
  EXPECT_EQ(login_link(said), "https://login.tailscale.com/f/serve?node=n1");
  EXPECT_EQ(login_link("see https://login.tailscale.com/"), "https://login.tailscale.com/");
  // The slash after the host is part of what must match, so the bare host is no link. In the next
  // case the link starts in the middle of a word, after "x(", and doesn't count.
  EXPECT_EQ(login_link("see https://login.tailscale.com"), std::nullopt);
  EXPECT_EQ(login_link("x(https://login.tailscale.com/a) https://tailscale.com/b"), std::nullopt);
}

// Puts a fake tailscale in a temporary folder that is the whole PATH, so an installed one can't be
// picked up by name. Files beside the fake choose what it does for each command.
class RunTailscaleTest : public ::testing::Test {
 protected:
  RunTailscaleTest() { zav_test::write_fake_tailscale(fake()); }

  fs::path fake() const { return m_tmp / "bin"; }

  // Blocks until the run is over. nullopt means that the program couldn't be started; one that
  // failed or was killed still gives a run, with success false.
  std::optional<TailscaleRun> run(std::vector<std::string> args, std::chrono::milliseconds limit) {
    return zav_test::run_sync(
        run_tailscale(m_pool, *zav_core::process_environment(), std::move(args), limit));
  }

  // Must stay first: m_home and m_path are built from its path, and the constructor body writes
  // the fake into it.
  zav_test::TempDir m_tmp;
  zav_test::ScopedEnv m_home{"HOME", m_tmp.path().c_str()};
  zav_test::ScopedEnv m_path{"PATH", (m_tmp / "bin").c_str()};
  runtime::BlockingPool m_pool{2};
};

TEST_F(RunTailscaleTest, GivesOutputThenErrorsAndWhetherItExitedWell) {
  write_file(fake() / "status.json", "{\"BackendState\":\"Running\"}\n");
  write_file(fake() / "status.warn", "warning\n");
  auto ran = run({"status", "--json"}, 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->text, "{\"BackendState\":\"Running\"}\nwarning\n");
  EXPECT_TRUE(ran->success);

  // The lone byte FF isn't valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. A failing
  // exit keeps its text.
  write_file(fake() / "serve-off.fail", "no serve config\xff\n");
  ran = run({"serve", "--https=443", "off"}, 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->text, "no serve config\xEF\xBF\xBD\n");
  EXPECT_FALSE(ran->success);

  fs::remove(fake() / "tailscale");
  EXPECT_EQ(run({"status", "--json"}, 5s), std::nullopt);
}

TEST_F(RunTailscaleTest, AHangingProgramIsKilledWithItsChildrenAtTheLimit) {
  write_file(fake() / "serve-on.hang", "");
  const auto started = std::chrono::steady_clock::now();
  // Long enough for the fake to start, print and fork on a loaded machine.
  auto ran = run({"serve", "--bg", "--yes", "--https=443", "http://127.0.0.1:1"}, 2s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->text, "started\n");  // what it printed before it hung
  EXPECT_FALSE(ran->success);
  // The lower bound shows that the program was given its whole limit, the upper one that the call
  // came back without waiting for the hang to end.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 8s);
  // The program itself has been reaped, and its child did not outlive it.
  const pid_t program = std::stoi(read_file(fake() / "serve-on.pid"));
  const pid_t child = std::stoi(read_file(fake() / "serve-on.child"));
  // Signal 0 sends nothing and just looks the pid up. A killed process that nobody had reaped
  // would still be found, so -1 proves the reaping.
  EXPECT_EQ(::kill(program, 0), -1);
  // SIGKILL ends the child on its next turn on a CPU, which on a loaded
  // machine can come a moment after the program was reaped.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The child is no direct child of this test, which therefore can't wait for it and has to poll.
  while (!process_ended(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_ended(child));
}

}  // namespace
}  // namespace zavd::phone
