/*
 * Tests how command-line children are started, read as JSON lines, stopped and described after
 * their exit, along with a few text helpers the drivers use. The fixture writes small scripts into
 * a folder of its own, and a test calls `use_bin_path` before spawning, since the environment used
 * for the lookup is empty until then. Coroutines run on an event loop made for each call of `run`.
 * The usual path is to spawn, read standard output to its end, stop the child so that it is
 * reaped, and then ask for the exit text.
 */
#include "zavd/drivers/child.hpp"

#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "zavd/drivers/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using Json = zav_protocol::json::Value;
using zavd::drivers::CliChild;
using zavd::drivers::spawn_cli;

// Runs `body` on an io_context of its own until it finishes.
template <typename F>
auto run(F body) {
  // `body` stays alive in this function until the loop has run dry, which the coroutine needs
  // because a lambda's captures live in the lambda object and not in the coroutine. `get` then
  // returns the result or throws what the coroutine threw.
  net::io_context io;
  auto done = net::co_spawn(io, body(io.get_executor()), net::use_future);
  io.run();
  return done.get();
}

// Signal 0 delivers nothing and only checks the pid. Not being allowed to signal a process still
// means that it exists, and so does a zombie, so for our own child false means that it has been
// reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Fake harnesses: small Python programs on a search path of their own.
class CliChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bin = m_tmp.path() / "bin";
    fs::create_directories(m_bin);
  }

  void program(const std::string& name, const std::string& body) {
    const fs::path path = m_bin / name;
    // The stream is a temporary, so the file is complete and closed by the end of this statement,
    // before it is made executable and run.
    std::ofstream(path) << "#!/usr/bin/python3\nimport os, sys, time, signal, json\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  // `m_env` is where the program is looked up, while `env` holds variables handed to the child,
  // which may replace inherited ones such as PATH.
  zav_core::Result<CliChild> spawn(const net::any_io_executor& ex, const std::string& name,
                                   std::vector<std::pair<std::string, std::string>> env = {},
                                   std::vector<std::string> args = {}) {
    return spawn_cli(ex, m_env, name, args, m_tmp.path().string(), env);
  }

  // The fakes' folder first; the system's for the tools they use. HOME keeps
  // the added folders of the search path inside the test's own folder.
  void use_bin_path() {
    m_env = zav_core::MapEnvironment{{"PATH", m_bin.string() + ":/usr/bin:/bin"},
                                     {"HOME", m_tmp.path().string()}};
  }

  // Every message the fake `name` writes until its output ends.
  std::vector<Json> read_all(const std::string& name) {
    return run([&](net::any_io_executor ex) -> net::awaitable<std::vector<Json>> {
      auto child = spawn(ex, name);
      // EXPECT and not ASSERT, here and in the other coroutines: ASSERT uses a plain `return`,
      // which a coroutine may not contain.
      EXPECT_OK(child);
      std::vector<Json> values;
      while (auto value = co_await zavd::drivers::next_json_line(*child->output)) {
        values.push_back(*value);
      }
      // The end of the output does not reap the process, so the child still has to be stopped.
      co_await zavd::drivers::stop_child(*child);
      co_return values;
    });
  }

  zav_test::TempDir m_tmp;
  fs::path m_bin;
  zav_core::MapEnvironment m_env;
};

TEST_F(CliChildTest, ReadsJsonLinesSkippingBannersAndBlanks) {
  program(
      "talker",
      "sys.stdout.write('Welcome to talker v1\\n   \\n  {\"a\": 1}  \\r\\n[2]\\nnot json\\n{\"b\":"
      " \"end\"}')\n");
  use_bin_path();
  auto got = read_all("talker");
  // Of the six lines written, the banner, the blank one and "not json" are passed over. White
  // space and the carriage return around a value do no harm, and a value need not be an object.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Json::parse(R"({"a":1})"));
  EXPECT_EQ(got[1], Json::parse("[2]"));
  EXPECT_EQ(got[2], Json::parse(R"({"b":"end"})"));  // a last line without "\n"
}

TEST_F(CliChildTest, MissingProgramAndWrongModesAreNotInstalled) {
  program("plain", "");
  // Without the execute bit the file is there but cannot be run, and it is reported in the same
  // words as a name that does not exist.
  fs::permissions(m_bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  program("real", "print('{}')\n");
  fs::create_symlink(m_bin / "real", m_bin / "linked");
  use_bin_path();
  run([&](net::any_io_executor ex) -> net::awaitable<int> {
    for (const char* name : {"nothing-here", "plain"}) {
      auto child = spawn(ex, name);
      EXPECT_FALSE(child.ok());
      if (!child.ok()) {
        EXPECT_EQ(child.error().message(), std::string(name) + " is not installed");
      }
    }
    auto linked = spawn(ex, "linked");
    EXPECT_OK(linked);
    if (linked.ok()) {
      co_await zavd::drivers::stop_child(*linked);
    }
    co_return 0;
  });
}

// Holds the standard-error reads of children started while it lives.
struct SlowStderrReads {
  // The delay is not tied to one child, so the destructor has to reset it or the tests that follow
  // would read late as well.
  explicit SlowStderrReads(std::chrono::milliseconds delay) {
    zavd::drivers::testing::set_stderr_read_delay(delay);
  }
  ~SlowStderrReads() { zavd::drivers::testing::set_stderr_read_delay({}); }
};

// The exit text waits for the last words on standard error, however far the
// reader lags behind the child's end (a loaded machine), and it is read
// right after the child is reaped, as the drivers do.
TEST_F(CliChildTest, ExitTextCarriesTheCodeOrSignalAndTheStderrTail) {
  program("boom", "sys.stderr.write('boom\\n'); sys.exit(1)\n");
  program("killed", "sys.stderr.write('going\\n'); sys.stderr.flush(); os.kill(os.getpid(), 9)\n");
  program("chatty",
          "sys.stderr.write('x' * 10000 + '\\n\\n  \\nfirst\\r\\nsecond\\n\\nthird\\n')\n");
  program("long", "sys.stderr.write('y' * 1000)\n");
  use_bin_path();
  struct Case {
    const char* name;
    std::string text;
  };
  // A death by signal is shown by the word and not the number. For "chatty", the 10,000 "x" do not
  // appear, blank lines are skipped, and the lines left are joined by " | ". The 1,000 "y" are cut
  // to 399 and an ellipsis, 400 characters in all.
  const Case cases[] = {
      {"boom", "hermes exited (1): boom"},
      {"killed", "hermes exited (signal): going"},
      {"chatty", "hermes exited (0): first | second | third"},
      {"long", "hermes exited (0): " + std::string(399, 'y') + "…"},
  };
  // The second round makes the reader lag 300 ms behind, and the text has to come out the same as
  // with no delay.
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    SlowStderrReads slow(delay);
    for (const auto& c : cases) {
      auto text = run([&](net::any_io_executor ex) -> net::awaitable<std::string> {
        auto child = spawn(ex, c.name);
        EXPECT_OK(child);
        // These fakes hold standard output until they exit, so its end shows that they are
        // finished and the stop will not replace their own exit code by a kill.
        while (co_await zavd::drivers::next_json_line(*child->output)) {
        }
        co_await zavd::drivers::stop_child(*child);
        co_return co_await zavd::drivers::exit_text(*child, "hermes exited ({}): {}");
      });
      EXPECT_EQ(text, c.text) << c.name << " read " << delay.count() << " ms late";
    }
  }
}

// A grandchild that keeps standard error open delays the exit text by the
// bounded wait, not for as long as it lives.
TEST_F(CliChildTest, ExitTextWaitsBoundedlyForAStderrHeldByAGrandchild) {
  const fs::path grandchild_pid = m_tmp.path() / "grandchild";
  // The parent notes the grandchild's pid and exits with 3, while the grandchild sleeps on with
  // the inherited standard output and standard error open. Standard output therefore does not end
  // with the parent, and the test has to wait for the child to be reaped instead of reading to the
  // end.
  program("forker",
          "pid = os.fork()\n"
          "if pid == 0:\n"
          "    time.sleep(60)\n"
          "    sys.exit(0)\n"
          "open(sys.argv[1], 'w').write(str(pid))\n"
          "sys.stderr.write('parting words\\n')\n"
          "sys.exit(3)\n");
  use_bin_path();
  std::chrono::steady_clock::duration took{};
  const auto text = run([&](net::any_io_executor ex) -> net::awaitable<std::string> {
    auto child = spawn(ex, "forker", {}, {grandchild_pid.string()});
    EXPECT_OK(child);
    // It exits by itself, however slowly it starts; the stop only reaps it.
    // Stopped before that, it would be killed and the text say "signal".
    EXPECT_TRUE(co_await zavd::drivers::reaped_within(*child, std::chrono::seconds(60)));
    co_await zavd::drivers::stop_child(*child);
    // The clock starts after the stop, so only the wait inside `exit_text` is measured.
    const auto start = std::chrono::steady_clock::now();
    std::string said = co_await zavd::drivers::exit_text(*child, "hermes exited ({}): {}");
    took = std::chrono::steady_clock::now() - start;
    co_return said;
  });
  // The grandchild would sleep on for up to a minute after the test, so its pid is read back from
  // the file to kill it.
  const pid_t grandchild = std::stoi(zav_test::read_file(grandchild_pid));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(text, "hermes exited (3): parting words");
  EXPECT_GE(took, zavd::drivers::k_stderr_end_wait);
  // Far below the 60 seconds the grandchild sleeps, so waiting for it to let go of standard error
  // would fail here.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(CliChildTest, AChildThatIgnoresEofIsKilledWithItsGroupAfterThreeSeconds) {
  const fs::path grandchild_pid = m_tmp.path() / "grandchild";
  // The program ignores SIGTERM and never reads its input, so neither that signal nor the end of
  // input makes it leave. The signal is ignored before the fork, so the grandchild inherits this,
  // and the ready line comes last, after the pid file has been written.
  program("stubborn",
          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
          "pid = os.fork()\n"
          "if pid == 0:\n"
          "    time.sleep(600)\n"
          "    sys.exit(0)\n"
          "open(sys.argv[1], 'w').write(str(pid))\n"
          "print('{\"ready\": true}', flush=True)\n"
          "while True:\n"
          "    time.sleep(600)\n");
  use_bin_path();
  pid_t child_pid = -1;
  const auto took = run([&](net::any_io_executor ex) -> net::awaitable<std::chrono::milliseconds> {
    auto child = spawn(ex, "stubborn", {}, {grandchild_pid.string()});
    EXPECT_OK(child);
    child_pid = *child->pid;
    // Once this line has arrived, the signal is being ignored and the grandchild's pid is on disk.
    // Stopping earlier could end the program before it had become stubborn.
    EXPECT_TRUE(co_await zavd::drivers::next_json_line(*child->output));
    const auto start = std::chrono::steady_clock::now();
    co_await zavd::drivers::stop_child(*child);
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  });
  // A little under three seconds, to leave room for timer and rounding differences.
  EXPECT_GE(took.count(), 2900);
  EXPECT_LT(took.count(), 6000);
  const pid_t grandchild = std::stoi(zav_test::read_file(grandchild_pid));
  // Killed with the group; reaping it is up to init, which may take its time.
  for (int i = 0; i < 3000 && !zav_test::process_ended(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(zav_test::process_ended(grandchild));
  // Our own child must be reaped and not just dead, since a zombie would still count as existing.
  EXPECT_FALSE(process_exists(child_pid));
}

TEST_F(CliChildTest, ADroppedChildLeavesNoZombieAndSeesNoDescriptorOfOurs) {
  // The signal mask is read by the shell: Python ignores SIGPIPE itself.
  const fs::path path = m_bin / "inspect";
  // The shell saves its mask of ignored signals to a file and then becomes Python by `exec`,
  // keeping the same pid. After printing what it sees, the program blocks on its input, so it is
  // still alive when the child is dropped.
  std::ofstream(path)
      << "#!/bin/sh\n"
         "grep '^SigIgn' /proc/$$/status | cut -f2 > ign\n"
         "exec python3 -c \"import os, json; print(json.dumps({'ign': open('ign').read().strip(),"
         " 'fds': sorted(int(f) for f in os.listdir('/proc/self/fd')), 'path': os.environ['PATH'],"
         " 'extra': os.environ['ZAV_EXTRA']}), flush=True); os.read(0, 1)\"\n";
  fs::permissions(path, fs::perms::owner_all);
  use_bin_path();
  // As the daemon does: SIGPIPE ignored, and a descriptor without
  // close-on-exec, which must not reach the child either.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, so the child would inherit this unless it is
  // reset on the way.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old);
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams, which the child does have, and the
  // check on its descriptors would then prove nothing.
  ASSERT_GE(leaky, 3);
  pid_t pid = -1;
  auto seen = run([&](net::any_io_executor ex) -> net::awaitable<Json> {
    auto child = spawn(ex, "inspect", {{"PATH", "/usr/bin:/bin"}, {"ZAV_EXTRA", "1"}});
    EXPECT_OK(child);
    // The pid is copied out because the child object is gone once the coroutine has returned.
    pid = *child->pid;
    auto value = co_await zavd::drivers::next_json_line(*child->output);
    co_return value.value_or(Json());
    // `child` is dropped here without stop_child.
  });
  ::close(leaky);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["fds"], Json::parse("[0, 1, 2, 3]")) << seen.dump();  // 3: the listing
  // The mask is hexadecimal, with signal n at bit n - 1. SIGPIPE is 13 on Linux, so bit 12, the
  // value 0x1000, has to be clear.
  const uint64_t ignored = std::stoull(seen["ign"].get<std::string>(), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << seen.dump();
  EXPECT_EQ(seen["path"], "/usr/bin:/bin");  // a later entry wins over the search path
  EXPECT_EQ(seen["extra"], "1");
  EXPECT_FALSE(process_exists(pid));  // killed and reaped: not even a zombie
  // With WNOHANG a child still running would give 0 and a zombie its pid; -1 means that there is
  // no such child left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST_F(CliChildTest, ACommandWinningMidLineLosesNothing) {
  // Half a 1 MiB line, a pause long enough for a command to win, then the rest.
  program("slow",
          "line = json.dumps({'big': 'z' * (1 << 20)})\n"
          "half = len(line) // 2\n"
          "sys.stdout.write(line[:half]); sys.stdout.flush()\n"
          "sys.stdin.readline()\n"
          "sys.stdout.write(line[half:] + '\\n'); sys.stdout.flush()\n"
          "sys.stdin.readline()\n");
  use_bin_path();
  run([&](net::any_io_executor ex) -> net::awaitable<int> {
    auto child = spawn(ex, "slow");
    EXPECT_OK(child);
    auto [tx, rx] = zavd::runtime::make_queue<zavd::drivers::DriverCommand>();
    // The fake writes half its line and then waits for input, so the pause lets that half arrive
    // before the command is queued.
    net::steady_timer pause(ex, std::chrono::milliseconds(200));
    co_await pause.async_wait(net::use_awaitable);
    tx.send(zavd::drivers::command::Interrupt{});
    // The command is returned while the line is still incomplete. The half already received has to
    // be kept for the next call.
    auto first = co_await zavd::drivers::next_input(rx, *child->output, false);
    EXPECT_TRUE(std::holds_alternative<zavd::drivers::input::Command>(first));
    // This line is what the fake's first `readline` is waiting for; only then does it write the
    // second half.
    EXPECT_OK(co_await zavd::drivers::write_json_line(*child, Json::object()));
    auto second = co_await zavd::drivers::next_input(rx, *child->output, false);
    EXPECT_TRUE(std::holds_alternative<zavd::drivers::input::Message>(second));
    if (auto* message = std::get_if<zavd::drivers::input::Message>(&second)) {
      // The full 1,048,576 characters show that the two halves were joined with nothing lost or
      // repeated.
      EXPECT_EQ(message->value["big"].get<std::string>().size(), size_t{1} << 20);
    }
    { auto closed = std::move(tx); }
    // The sender was moved into a block that has ended, so the queue has no sender left. The child
    // is waiting for input and has not closed its output, so the closed queue is what ends this
    // wait.
    auto third = co_await zavd::drivers::next_input(rx, *child->output, false);
    EXPECT_TRUE(std::holds_alternative<zavd::drivers::input::CommandsClosed>(third));
    co_await zavd::drivers::stop_child(*child);
    EXPECT_FALSE(zavd::drivers::write_json_line(*child, Json::object()).await_ready());
    co_return 0;
  });
}

TEST_F(CliChildTest, ARunawayLineIsDroppedAndTheNextOneRead) {
  // 100 MiB without a newline, then a line that must still arrive.
  program("runaway",
          "chunk = 'r' * (1 << 20)\n"
          "for _ in range(100):\n"
          "    sys.stdout.write(chunk)\n"
          "sys.stdout.write('\\n{\"after\": true}\\n'); sys.stdout.flush()\n");
  use_bin_path();
  auto got = read_all("runaway");
  // Only the overlong line is lost. Reading picks up again after its newline, and the child is not
  // treated as failed.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json::parse(R"({"after":true})"));
}

TEST(DriverTest, HarnessesWithoutADriverSaySo) {
  for (auto harness : {zav_protocol::types::Harness::gemini, zav_protocol::types::Harness::cursor,
                       zav_protocol::types::Harness::shell}) {
    zavd::drivers::DriverOptions options;
    options.harness = harness;
    auto started = zavd::drivers::start_driver(std::move(options));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(),
              std::string(zav_protocol::types::Harness(harness).wire_name()) +
                  " has no structured driver yet");
  }
}

TEST(DriverTest, FormatsTokenCounts) {
  // The unit is chosen before rounding, so 999,999 becomes "1000k" and not "1M". Millions keep one
  // decimal, rounded as a double: 1.25 is exact and goes to the even 1.2, while the doubles
  // nearest to 1.05 and 1.35 lie just above the middle and go up to 1.1 and 1.4. A ".0" is
  // dropped, so 12.96 million is "13M".
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1k"},
      {1'499, "1k"},
      {1'500, "2k"},
      {999'999, "1000k"},
      {1'000'000, "1M"},
      {1'050'000, "1.1M"},
      {1'250'000, "1.2M"},
      {1'350'000, "1.4M"},
      {2'500'000, "2.5M"},
      {12'960'000, "13M"},
  };
  for (const auto& [count, text] : cases) {
    EXPECT_EQ(zavd::drivers::format_tokens(count), text) << count;
  }
}

TEST(DriverTest, BlockTextAndPartialTexts) {
  // A string is returned as it is, and an object gives its "text" if that is a string. A list
  // joins the texts of its parts with newlines and skips parts without one, such as the image. Any
  // other value gives an empty string.
  EXPECT_EQ(zavd::drivers::block_text(Json("hi")), "hi");
  EXPECT_EQ(zavd::drivers::block_text(Json::parse(R"({"text": 5})")), "");
  EXPECT_EQ(zavd::drivers::block_text(Json::parse(R"({"text": "t"})")), "t");
  EXPECT_EQ(
      zavd::drivers::block_text(Json::parse(
          R"([{"type":"text","text":"a"},{"type":"image"},{"type":"output_text","text":"b"}])")),
      "a\nb");
  EXPECT_EQ(zavd::drivers::block_text(Json(3)), "");

  using zav_protocol::types::PartialKind;
  zavd::drivers::PartialTexts texts;
  // `append` returns all the text gathered so far, not just the new piece. Thinking and assistant
  // text under the same index are kept apart, and after `clear` the next piece starts from
  // nothing.
  EXPECT_EQ(texts.append(0, PartialKind::assistant, "Hel"), "Hel");
  EXPECT_EQ(texts.append(0, PartialKind::assistant, "lo"), "Hello");
  EXPECT_EQ(texts.append(0, PartialKind::thinking, "hm"), "hm");
  texts.clear();
  EXPECT_EQ(texts.append(0, PartialKind::assistant, "x"), "x");
}

}  // namespace
