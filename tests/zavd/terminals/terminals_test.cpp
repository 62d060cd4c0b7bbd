/*
 * Runs the terminal registry in-process against real children on real ptys, and checks the helpers
 * that choose a shell, decode input and build resume requests. The registry publishes output and
 * state changes on a broadcast channel; the test's own thread takes them off with listen() and
 * piles them up in m_heard, which is never cleared within a test. Nothing reaches m_heard by
 * itself, so a test waits through listen(), wait_exited() or output_has() before it looks there. A
 * separate thread runs the io_context whose executor is handed to kill(). Time limits use the real
 * clock, while the registry gets a fake one that moves only when a test advances it.
 */
#include "zavd/terminals/terminals.hpp"

#include "protocol/json_value.hpp"
#include "protocol/notifications.hpp"
#include "protocol/shared_notification.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/encoding.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/wire_error.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zavd::terminals {
namespace {

namespace types = zav_protocol::types;
namespace rpc = zav_protocol::rpc;
using namespace std::chrono_literals;

// Output and state changes of terminals, as the registry published them.
struct Heard {
  // No terminal id is kept here, so when several terminals print, text() joins their output in the
  // order it was heard.
  std::vector<std::pair<uint64_t, std::string>> output;  // seq, decoded bytes
  std::vector<types::TerminalInfo> states;
  // Running sum of the decoded bytes. A wait for many megabytes can compare this number on every
  // poll, where text() would copy all the output each time.
  uint64_t total = 0;

  std::string text() const {
    std::string all;
    for (const auto& [seq, bytes] : output) {
      all += bytes;
    }
    return all;
  }
};

class TerminalsTest : public ::testing::Test {
 protected:
  // The order of the members matters here: the environment needs m_tmp, the listener needs
  // m_events, and the work guard must exist before the thread calls run(), which would otherwise
  // return at once for lack of work. The listener subscribes before there is a registry, so it
  // hears the very first state change.
  TerminalsTest()
      : m_env(std::make_shared<zav_core::MapEnvironment>(zav_core::MapEnvironment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", (m_tmp / "home").string()}, {"TERM", "dumb"}})),
        m_clock(std::make_shared<zav_test::FakeClock>()),
        m_events(4096),
        m_listener(m_events.subscribe()),
        m_work(boost::asio::make_work_guard(m_io)),
        m_io_thread([this] { m_io.run(); }) {
    // A child whose request names no folder starts in HOME, so that folder has to exist.
    std::filesystem::create_directories(m_tmp / "home");
    m_terminals = std::make_unique<Terminals>(m_tmp.path(), m_env, m_clock);
    m_terminals->set_events(m_events.sender());
  }
  // The registry goes first, while the channel it publishes to and the io thread still exist.
  // stop() makes run() return even with handlers pending, and the join is needed because
  // destroying a joinable std::thread ends the process.
  ~TerminalsTest() override {
    m_terminals.reset();
    m_work.reset();
    m_io.stop();
    m_io_thread.join();
  }

  TerminalRequest command(std::string program, std::vector<std::string> args, uint16_t cols = 80,
                          uint16_t rows = 24) {
    TerminalRequest request;
    // The title is copied before `program` is moved from on the next line; `display` is then taken
    // from the title for the same reason.
    request.title = program;
    request.spec.program = std::move(program);
    request.spec.args = std::move(args);
    request.spec.display = request.title;
    request.cols = cols;
    request.rows = rows;
    request.kind = types::TerminalKind::command;
    return request;
  }

  // A refused spawn fails the test without stopping it and returns an empty record. Tests that
  // expect a refusal call m_terminals->spawn() themselves.
  TerminalInfo spawn(TerminalRequest request) {
    auto outcome = m_terminals->spawn(std::move(request));
    if (const auto failed = failure(outcome)) {
      ADD_FAILURE() << failed->message;
      return {};
    }
    return outcome.value();
  }

  TerminalInfo shell(const std::string& script) {
    return spawn(command("/bin/sh", {"-c", script}));
  }

  // Takes what was published until `done` holds or `limit` passes.
  bool listen(const std::function<bool(const Heard&)>& done,
              std::chrono::milliseconds limit = 10s) {
    // The condition is checked before anything is taken, so what was heard earlier counts and may
    // satisfy it at once. After that it is checked again after each item, and the thread sleeps
    // only when nothing is waiting.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(m_heard)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      auto got = m_listener.try_recv();
      if (!got) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      // Any lag fails the test, because the checks on batch numbers and byte totals count on every
      // batch being heard.
      EXPECT_EQ(got->lagged, 0U);
      if (!got->item) {
        continue;
      }
      const auto& params = (*got->item)->params;
      if ((*got->item)->method == zav_protocol::notify::k_terminal_output) {
        auto bytes = zav_core::encoding::base64_decode(params["data"].get<std::string>());
        m_heard.total += bytes.ok() ? bytes->size() : 0;
        // A batch that doesn't decode is kept as "?", so a comparison of the text fails visibly
        // instead of coming out merely shorter.
        m_heard.output.emplace_back(params["seq"].get<uint64_t>(), bytes.ok() ? *bytes : "?");
      } else if ((*got->item)->method == zav_protocol::notify::k_terminal_state) {
        // Only the id, state and exit code are filled in. For the size, folder or pid, a test asks
        // info() or attach(), or uses the record that spawn() returned.
        types::TerminalInfo info;
        info.id = params["id"].get<std::string>();
        info.state = params["state"].get<std::string>() == "exited" ? types::TerminalState::exited
                                                                    : types::TerminalState::running;
        if (!params["exitCode"].is_null()) {
          info.exit_code = static_cast<int32_t>(params["exitCode"].get<int64_t>());
        }
        m_heard.states.push_back(info);
      }
    }
    return true;
  }

  // Goes through every state heard so far, so an exit that was picked up while waiting for another
  // terminal is still found.
  bool wait_exited(const std::string& id, std::chrono::milliseconds limit = 10s) {
    return listen(
        [&](const Heard& heard) {
          for (const auto& state : heard.states) {
            if (state.id == id && state.state == types::TerminalState::exited) {
              return true;
            }
          }
          return false;
        },
        limit);
  }

  // Searches the joined text, so a string split over two batches is found. It also matches output
  // of earlier terminals in the same test, so the text looked for should be new.
  bool output_has(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return listen([&](const Heard& heard) { return heard.text().find(text) != std::string::npos; },
                  limit);
  }

  zav_test::TempDir m_tmp;
  std::shared_ptr<zav_core::MapEnvironment> m_env;
  std::shared_ptr<zav_test::FakeClock> m_clock;
  runtime::Broadcast<zav_protocol::rpc::SharedNotification> m_events;
  runtime::Broadcast<zav_protocol::rpc::SharedNotification>::Receiver m_listener;
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_io_thread;
  std::unique_ptr<Terminals> m_terminals;
  Heard m_heard;
};

// The iterator holds a descriptor on /proc/self/fd while it counts, so each result includes that
// one. This cancels out when two counts are compared.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::string kept_output(const Terminals& terminals, const std::string& id) {
  const auto attached = terminals.attach(id);
  if (const auto failed = failure(attached)) {
    ADD_FAILURE() << failed->message;
    return "";
  }
  return *zav_core::encoding::base64_decode(attached.value().scrollback);
}

// Gives the permission bits alone. A file that can't be examined gives 0, which fails a comparison
// with 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(TerminalsTest, CommandOutputComesInNumberedBatchesThenTheExit) {
  const TerminalInfo info = shell("printf 'one\\n'; sleep 0.05; printf 'two\\n'; exit 3");
  EXPECT_EQ(info.state, types::TerminalState::running);
  EXPECT_EQ(info.pid.has_value(), true);
  ASSERT_TRUE(wait_exited(info.id));

  // The terminal turns "\n" into "\r\n"; batches count up from 1.
  EXPECT_EQ(m_heard.text(), "one\r\ntwo\r\n");
  // Index 0 must carry number 1, index 1 number 2, and so on, however the output was cut into
  // batches. The pause in the script makes two batches likely, but no check depends on it.
  for (size_t i = 0; i < m_heard.output.size(); ++i) {
    EXPECT_EQ(m_heard.output[i].first, i + 1);
  }
  ASSERT_EQ(m_heard.states.size(), 2U);
  EXPECT_EQ(m_heard.states[0].state, types::TerminalState::running);
  EXPECT_EQ(m_heard.states[1].exit_code, 3);

  // The exited terminal stays listed and attachable, and takes no input.
  const auto attached = m_terminals->attach(info.id);
  ASSERT_EQ(failure(attached), std::nullopt);
  const auto& attach = attached.value();
  // As the numbers start at 1 and have no gaps, the last one equals the count of batches.
  EXPECT_EQ(attach.seq, m_heard.output.size());
  EXPECT_EQ(*zav_core::encoding::base64_decode(attach.scrollback), "one\r\ntwo\r\n");
  EXPECT_EQ(attach.info.exit_code, 3);
  EXPECT_EQ(m_terminals->list().size(), 1U);
  EXPECT_EQ(m_terminals->activity(info.id), std::nullopt);
  // A subscription taken after the exit already reads true, so a late subscriber has no change to
  // wait for.
  auto exited = m_terminals->subscribe(info.id);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->get());
  const auto refused = m_terminals->write_bytes(info.id, "x");
  ASSERT_NE(failure(refused), std::nullopt);
  EXPECT_EQ(failure(refused)->code, rpc::k_invalid_request);
  EXPECT_EQ(failure(refused)->message, "terminal has exited");

  // Both files stay, private; the description is the exited record.
  const auto dir = m_tmp / "terminals";
  EXPECT_EQ(zav_test::read_file(dir / (info.id + ".log")), "one\r\ntwo\r\n");
  const std::string description = zav_test::read_file(dir / (info.id + ".json"));
  EXPECT_NE(description.find("\"state\": \"exited\""), std::string::npos) << description;
  EXPECT_NE(description.find("\"exitCode\": 3"), std::string::npos) << description;
  EXPECT_NE(description.back(), '\n');
  EXPECT_EQ(mode_of(dir / (info.id + ".log")), 0600U);
  EXPECT_EQ(mode_of(dir / (info.id + ".json")), 0600U);
}

TEST_F(TerminalsTest, ExitCodes) {
  const struct {
    const char* script;
    // A child ended by a signal is reported as 1, whichever signal it was, not as 128 plus the
    // number the way shells do (137 for KILL).
    int32_t code;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -KILL $$", 1}, {"kill -TERM $$", 1}};
  for (const auto& c : cases) {
    const TerminalInfo info = shell(c.script);
    ASSERT_TRUE(wait_exited(info.id)) << c.script;
    EXPECT_EQ(m_terminals->info(info.id)->exit_code, c.code) << c.script;
  }
}

TEST_F(TerminalsTest, TheChildGetsTheTerminalItsEnvironmentAndFolder) {
  // The size asked for, 0 by 5000, is clamped to 2 by 1000, and the TERM in the spec wins over the
  // "dumb" of the registry's environment. Opening /dev/tty works only with a controlling terminal,
  // and the ids compared in Python show that its parent, the shell, leads both the session and the
  // process group.
  TerminalRequest request =
      command("sh",
              {"-c",
               "stty size; echo \"$TERM $COLORTERM $TERM_PROGRAM\"; pwd; "
               "python3 -c 'import os; os.open(\"/dev/tty\", os.O_RDWR); print(\"ctty\", "
               "os.getppid() == os.getsid(0) == os.getpgid(0))'"},
              0, 5000);
  request.spec.env = {{"TERM", "vt100"}};
  const TerminalInfo info = spawn(std::move(request));
  EXPECT_EQ(info.cols, 2);
  EXPECT_EQ(info.rows, 1000);
  // The record keeps the folder unset, as it was requested, although the child was started in
  // HOME.
  EXPECT_EQ(info.cwd, std::nullopt);
  ASSERT_TRUE(wait_exited(info.id));
  EXPECT_EQ(m_heard.text(), fmt::format("1000 2\r\nvt100 truecolor ZAV\r\n{}\r\nctty True\r\n",
                                        (m_tmp / "home").string()));
}

TEST_F(TerminalsTest, ProgramsAreLookedUpOnlyWithoutASlash) {
  // A bare name is searched for in PATH, and failing that is reported as not installed. A name
  // with a slash skips the search, so the system's own error from starting it comes through.
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"no-such-program-zav", "no-such-program-zav is not installed"},
      {"./no-such-program-zav",
       "spawn ./no-such-program-zav: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto outcome = m_terminals->spawn(command(c.program, {}));
    ASSERT_NE(failure(outcome), std::nullopt) << c.program;
    EXPECT_EQ(failure(outcome)->code, rpc::k_process_failed);
    EXPECT_EQ(failure(outcome)->message, c.message);
  }
  // `true` exists; it is the folder that is missing. The message still names the program, because
  // the error is reported for the spawn as a whole.
  TerminalRequest missing_folder = command("true", {});
  missing_folder.spec.cwd = (m_tmp / "gone").string();
  const auto outcome = m_terminals->spawn(std::move(missing_folder));
  ASSERT_NE(failure(outcome), std::nullopt);
  EXPECT_EQ(failure(outcome)->message, "spawn true: No such file or directory (os error 2)");
  EXPECT_TRUE(m_terminals->list().empty());
}

TEST_F(TerminalsTest, InputAndResizeReachTheChild) {
  const TerminalInfo info = shell("read line; echo \"got $line\"; read more; stty size");
  ASSERT_EQ(failure(m_terminals->write(info.id, "aGVsbG8K")), std::nullopt);  // "hello\n"
  // By now the child has passed its first read and can get no further than the second, so the
  // resize below comes before `stty size` runs.
  ASSERT_TRUE(output_has("got hello"));
  ASSERT_EQ(failure(m_terminals->resize(info.id, 1, 1)), std::nullopt);
  EXPECT_EQ(m_terminals->info(info.id)->cols, 2);
  // Empty input is accepted, but it isn't the newline the child is waiting for; the next write
  // sends that.
  ASSERT_EQ(failure(m_terminals->write(info.id, "")), std::nullopt);
  ASSERT_EQ(failure(m_terminals->write_bytes(info.id, "\n")), std::nullopt);
  ASSERT_TRUE(wait_exited(info.id));
  EXPECT_NE(m_heard.text().find("2 2\r\n"), std::string::npos) << m_heard.text();

  // Even empty input is refused for an unknown id, so the terminal is looked up before the input
  // is found to be empty.
  const auto bad = m_terminals->write("nope", "");
  ASSERT_NE(failure(bad), std::nullopt);
  EXPECT_EQ(failure(bad)->code, rpc::k_not_found);
  EXPECT_EQ(failure(bad)->message, "no terminal nope");
}

// Input for a program that never reads fails after the input limit instead
// of holding the caller's thread; the terminal stays usable.
TEST_F(TerminalsTest, InputNobodyReadsFailsAfterTheLimit) {
  // Raw mode matters: in line mode, Linux throws away what runs past a 4096-character line, so the
  // write might never get stuck. In raw mode unread input fills the pty's buffer, and 4 MiB is far
  // more than that holds.
  const TerminalInfo info = shell("stty raw -echo; sleep 30");
  const std::string lots(4 * 1024 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  const auto stuck = m_terminals->write_bytes(info.id, lots);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_NE(failure(stuck), std::nullopt);
  EXPECT_EQ(failure(stuck)->message, "the terminal isn't taking input");
  // The lower bound leaves 100 ms for timer inaccuracy, the upper one 5 seconds for a busy
  // machine.
  EXPECT_GE(took, zavd::terminals::k_input_limit - std::chrono::milliseconds(100));
  EXPECT_LT(took, zavd::terminals::k_input_limit + std::chrono::seconds(5));
  EXPECT_TRUE(m_terminals->info(info.id)->state == zav_protocol::types::TerminalState::running);
}

// Input the terminal takes at once is written at once. What it cannot take
// comes back to be written on (on the pool), and input that follows waits
// behind it, so the program reads everything in order.
TEST_F(TerminalsTest, InputTooBigForNowWaitsAndLaterInputQueuesBehindIt) {
  // The reader takes one byte, then sleeps 0.3 seconds so that the following input fills the pty
  // while nobody reads. It then expects 262144 times "a" and one "b", 262145 bytes, in exactly
  // that order.
  const char* reader =
      "import os, sys, time, tty\n"
      "tty.setraw(0)\n"
      "sys.stdout.write('raw:'); sys.stdout.flush()\n"
      "first = os.read(0, 1)\n"
      "time.sleep(0.3)\n"
      "got = b''\n"
      "while len(got) < 262145:\n"
      "    got += os.read(0, 65536)\n"
      "good = first == b'x' and got == b'a' * 262144 + b'b'\n"
      "sys.stdout.write('ok' if good else 'bad %d' % len(got))\n";
  const TerminalInfo info = spawn(command("python3", {"-c", reader}));
  // Until "raw:" is printed the terminal is still in line mode, where it would echo input and hold
  // it back until a newline.
  ASSERT_TRUE(output_has("raw:"));
  using zav_core::encoding::base64_encode;

  auto key = m_terminals->write_now(info.id, base64_encode("x"));
  ASSERT_EQ(failure(key), std::nullopt);
  // No value means that nothing is left over: the single byte was taken whole.
  EXPECT_FALSE(key.value().has_value());

  auto big = m_terminals->write_now(info.id, base64_encode(std::string(262144, 'a')));
  ASSERT_EQ(failure(big), std::nullopt);
  ASSERT_TRUE(big.value().has_value());
  // The terminal took the front part of the input, so the rest handed back is shorter than what
  // was sent.
  EXPECT_LT(big.value()->bytes.size(), 262144U);
  // A single byte comes back whole, because the rest of the big input is still outstanding. Had it
  // been written now, it would have landed in the middle of the run of "a".
  auto after = m_terminals->write_now(info.id, base64_encode("b"));
  ASSERT_EQ(failure(after), std::nullopt);
  ASSERT_TRUE(after.value().has_value());
  EXPECT_EQ(after.value()->bytes, "b");

  // The rests are written on in the order they were handed out. Both calls are made from this one
  // thread, and the second rest has its turn only after the first.
  ASSERT_EQ(failure(m_terminals->write_rest(*big.value())), std::nullopt);
  ASSERT_EQ(failure(m_terminals->write_rest(*after.value())), std::nullopt);
  ASSERT_TRUE(wait_exited(info.id));
  EXPECT_NE(m_heard.text().find("ok"), std::string::npos) << m_heard.text();

  const auto refused = m_terminals->write_now(info.id, base64_encode("x"));
  ASSERT_NE(failure(refused), std::nullopt);
  EXPECT_EQ(failure(refused)->message, "terminal has exited");
}

// A shell prompt echoes what is typed; a raw reader gets every byte.
TEST_F(TerminalsTest, InteractiveProgramsSeeWhatIsTyped) {
  const TerminalInfo sh = spawn(command("/bin/sh", {"-i"}));
  ASSERT_EQ(failure(m_terminals->write_bytes(sh.id, "echo zav-$((6*7))\n")), std::nullopt);
  // The echo of the typed line contains "$((6*7))", never "zav-42", so this text can only be what
  // the shell printed. The echo itself is checked on its own afterwards.
  ASSERT_TRUE(output_has("zav-42\r\n"));
  EXPECT_NE(m_heard.text().find("echo zav-$((6*7))"), std::string::npos);
  ASSERT_EQ(failure(m_terminals->write_bytes(sh.id, "exit 5\n")), std::nullopt);
  ASSERT_TRUE(wait_exited(sh.id));
  EXPECT_EQ(m_terminals->info(sh.id)->exit_code, 5);

  const char* raw_reader =
      "import sys, tty\n"
      "tty.setraw(0)\n"
      "sys.stdout.write('raw:'); sys.stdout.flush()\n"
      "got = b''\n"
      "while len(got) < 256:\n"
      "    got += __import__('os').read(0, 256 - len(got))\n"
      "sys.stdout.write('ok' if got == bytes(range(256)) else 'bad ' + got.hex())\n";
  const TerminalInfo raw = spawn(command("python3", {"-c", raw_reader}));
  ASSERT_TRUE(output_has("raw:"));
  std::string all;
  // Covers every byte value, including those a terminal in line mode acts on itself, such as 3
  // (interrupt), 4 (end of file) and 13, which it turns into a newline. The counter is an int
  // because a char could never reach 256.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  ASSERT_EQ(failure(m_terminals->write_bytes(raw.id, all)), std::nullopt);
  ASSERT_TRUE(wait_exited(raw.id));
  EXPECT_NE(m_heard.text().find("ok"), std::string::npos) << m_heard.text();
}

TEST_F(TerminalsTest, KillHangsUpThenKillsAfterTheGraceThenForgets) {
  // "armed" is printed after the trap is set, so waiting for it makes sure that the hang-up is
  // ignored. The setting survives exec, so the sleep ignores it as well.
  const TerminalInfo info = shell("trap '' HUP; echo armed; exec sleep 30");
  ASSERT_TRUE(output_has("armed"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(failure(m_terminals->kill(info.id, m_io.get_executor())), std::nullopt);
  // Still running 1.5 seconds after the kill, and still listed: the hang-up had no effect and the
  // grace has not run out. The exit has to come no sooner than 1.9 seconds after the kill began.
  EXPECT_FALSE(wait_exited(info.id, 1500ms));
  EXPECT_EQ(m_terminals->list().size(), 1U);
  ASSERT_TRUE(wait_exited(info.id, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_EQ(m_terminals->info(info.id)->exit_code, 1);

  // The same call has another effect once the terminal has exited: it drops the record, and from
  // then on the id is unknown.
  EXPECT_EQ(failure(m_terminals->kill(info.id, m_io.get_executor())), std::nullopt);
  EXPECT_TRUE(m_terminals->list().empty());
  const auto third = m_terminals->kill(info.id, m_io.get_executor());
  ASSERT_NE(failure(third), std::nullopt);
  EXPECT_EQ(failure(third)->message, fmt::format("no terminal {}", info.id));

  // A child that obeys the hang-up ends at once.
  const TerminalInfo quick = shell("exec sleep 30");
  // Gives the shell time to start and become the sleep before the hang-up is sent.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(failure(m_terminals->kill(quick.id, m_io.get_executor())), std::nullopt);
  EXPECT_TRUE(wait_exited(quick.id, 1500ms));
}

TEST_F(TerminalsTest, AtMost32RunAndExitedOnesDoNotCount) {
  std::vector<TerminalInfo> running;
  for (size_t i = 0; i < k_max_running; ++i) {
    running.push_back(shell("exec sleep 30"));
  }
  const auto refused = m_terminals->spawn(command("true", {}));
  ASSERT_NE(failure(refused), std::nullopt);
  EXPECT_EQ(failure(refused)->code, rpc::k_busy);
  EXPECT_EQ(failure(refused)->message, "at most 32 terminals can run at once");

  // One of the 32 has to end before there is room. It stays in the list, so the list still has 32
  // entries while only 31 run, and the next spawn is accepted.
  ASSERT_EQ(failure(m_terminals->kill(running[0].id, m_io.get_executor())), std::nullopt);
  ASSERT_TRUE(wait_exited(running[0].id));
  EXPECT_EQ(m_terminals->list().size(), 32U);
  const TerminalInfo one_more = shell("exit 0");
  EXPECT_FALSE(one_more.id.empty());

  // Shutdown ends them all; the registry's end reaps them and joins their threads.
  m_terminals->kill_all();
  for (const auto& info : running) {
    // The first terminal exited earlier; its record is still in m_heard, so this returns at once
    // for it.
    EXPECT_TRUE(wait_exited(info.id, 5s));
  }
}

TEST_F(TerminalsTest, ListIsNewestFirst) {
  const TerminalInfo first = shell("exit 0");
  // The fake clock stands still unless it is moved, and without this step both terminals would be
  // opened at the same instant, leaving their ages nothing to sort by.
  m_clock->advance(5ms);
  const TerminalInfo second = shell("exit 0");
  const auto listed = m_terminals->list();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].id, second.id);
  EXPECT_EQ(listed[1].id, first.id);
}

// The recording stops at 32 MiB with the marker, once, whatever comes after;
// the scrollback keeps at most 1 MiB of whole batches. One terminal prints
// exactly the cap, then, once told, 8 MiB more: 40 MiB through the pty in all,
// which takes a while in a sanitizer tree on a busy machine, so the waits are
// generous.
TEST_F(TerminalsTest, RecordingAndScrollbackAreCapped) {
  constexpr uint64_t k_mib = 1024 * 1024;
  // No echo: what is heard is exactly what was printed.
  const TerminalInfo info = shell(
      "stty -echo; head -c 33554432 /dev/zero | tr '\\0' a; read go; "
      "head -c 8388608 /dev/zero | tr '\\0' a");
  const auto check = [&](uint64_t mib) {
    ASSERT_TRUE(listen([&](const Heard& heard) { return heard.total == mib * k_mib; }, 150s))
        << mib << " MiB: " << m_heard.total;
    const std::string recording = zav_test::read_file(m_tmp / "terminals" / (info.id + ".log"));
    // This must hold at exactly 32 MiB as well as at 40, so the marker is written as soon as the
    // cap is reached, not when more output arrives. The same size the second time shows that it
    // was not written again.
    ASSERT_EQ(recording.size(), k_recording_cap + k_recording_marker.size()) << mib;
    EXPECT_EQ(recording.find_first_not_of('a'), k_recording_cap) << mib;
    EXPECT_EQ(recording.substr(k_recording_cap), k_recording_marker);

    const auto attach = m_terminals->attach(info.id).value();
    const auto kept = zav_core::encoding::base64_decode(attach.scrollback);
    ASSERT_TRUE(kept.ok());
    EXPECT_LE(kept->size(), k_scrollback_bytes);
    // Whole batches are dropped from the front, so the scrollback may fall below its limit, but by
    // less than one batch and one read together.
    EXPECT_GT(kept->size(), k_scrollback_bytes - k_batch_bytes - k_read_size);
    EXPECT_EQ(kept->find_first_not_of('a'), std::string::npos) << mib;
    uint64_t last_seq = 0;
    for (const auto& [seq, bytes] : m_heard.output) {
      last_seq = std::max(last_seq, seq);
    }
    EXPECT_EQ(attach.seq, last_seq);
  };
  check(32);
  // An ASSERT inside the lambda leaves only the lambda, so the test has to stop by itself here.
  // Otherwise it would go on to the second long wait after the first had failed.
  if (HasFatalFailure()) {
    return;
  }
  // Ends `read go`, which starts the last 8 MiB. With echo off, the newline itself adds nothing to
  // the total.
  ASSERT_EQ(failure(m_terminals->write_bytes(info.id, "\n")), std::nullopt);
  ASSERT_TRUE(wait_exited(info.id, 150s));
  // The flusher may publish the last batches after the exit.
  check(40);
}

// Terminals that print and exit and are never forgotten, under a soft limit
// of 256 descriptors (lowered for this test alone, and restored): each lets
// go of its four descriptors once it has ended, so opening goes on working.
// Its record and output stay, and it answers as any exited terminal does.
TEST_F(TerminalsTest, EndedTerminalsHoldNoDescriptors) {
  const size_t before = open_descriptors();
  // Leaves room for one wave: 15 terminals with four descriptors each need 60, and 128 + 60 is
  // still below 256. Seven waves would need 105 x 4 = 420 if none were let go, so a leak runs into
  // the limit.
  ASSERT_LT(before, 128U) << "too many descriptors open already to test under the limit";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The minimum keeps this from raising a soft limit that is already below 256.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Restored by a destructor because a failing ASSERT returns from the middle of the test, and the
  // low limit would otherwise stay for the tests that follow in this process.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};

  std::vector<std::string> ids;
  for (int wave = 0; wave < 7; ++wave) {
    std::vector<std::string> started;
    for (int i = 0; i < 15; ++i) {
      auto outcome = m_terminals->spawn(
          command("/bin/sh", {"-c", fmt::format("echo out-{}", ids.size() + started.size())}));
      const auto failed = failure(outcome);
      // The message after << is evaluated only when the check fails, so `failed` holds a value
      // whenever it is read.
      ASSERT_EQ(failed, std::nullopt)
          << ids.size() + started.size() << " opened: " << failed->message;
      started.push_back(outcome.value().id);
    }
    for (const auto& id : started) {
      ASSERT_TRUE(wait_exited(id)) << id;
    }
    // With none running this only waits for the ended terminals' threads.
    m_terminals->kill_all();
    // The counts have to match exactly. Hearing the exit isn't enough for that, which is why the
    // threads are waited for first.
    EXPECT_EQ(open_descriptors(), before) << "after wave " << wave;
    ids.insert(ids.end(), started.begin(), started.end());
  }

  EXPECT_EQ(m_terminals->list().size(), ids.size());
  EXPECT_EQ(kept_output(*m_terminals, ids.front()), "out-0\r\n");
  const std::string& last = ids.back();
  const auto refused = m_terminals->write_bytes(last, "x");
  ASSERT_NE(failure(refused), std::nullopt);
  EXPECT_EQ(failure(refused)->message, "terminal has exited");
  // With its pty gone, an ended terminal still accepts a resize, clamped as usual (1 row becomes
  // 2), and its record shows the new size.
  ASSERT_EQ(failure(m_terminals->resize(last, 100, 1)), std::nullopt);
  EXPECT_EQ(m_terminals->info(last)->cols, 100);
  EXPECT_EQ(m_terminals->info(last)->rows, 2);
  ASSERT_EQ(failure(m_terminals->kill(last, m_io.get_executor())), std::nullopt);
  EXPECT_EQ(m_terminals->info(last), std::nullopt);
}

// The scrollbacks of ended terminals share a budget: past it, those that
// ended first lose theirs, records and `seq` kept. Forgetting a terminal
// gives its share back.
TEST_F(TerminalsTest, EndedScrollbacksShareABudget) {
  constexpr size_t k_each = 30000;
  // Replaces the fixture's registry by one with a budget of 90100 bytes, room for three
  // scrollbacks of 30000 but not four. The new registry knows no channel yet, so it has to be
  // given the events again, or wait_exited() would hear nothing.
  m_terminals = std::make_unique<Terminals>(m_tmp.path(), m_env, m_clock, 3 * k_each + 100);
  m_terminals->set_events(m_events.sender());
  // Terminals run one after another, so the order in which they end, and so the order in which
  // they lose their scrollback, is known.
  auto run = [&] {
    const TerminalInfo info = shell(fmt::format("head -c {} /dev/zero | tr '\\0' a", k_each));
    EXPECT_TRUE(wait_exited(info.id));
    // Nothing runs: this waits for its threads, so it has ended in full.
    m_terminals->kill_all();
    return info.id;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(run());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto attach = m_terminals->attach(ids[i]).value();
    const auto kept = zav_core::encoding::base64_decode(attach.scrollback);
    // Five scrollbacks would take 150000 bytes. The first two are given up, which leaves 90000,
    // within the budget.
    EXPECT_EQ(kept->size(), i < 2 ? 0 : k_each) << i;
    EXPECT_GT(attach.seq, 0U) << i;
    EXPECT_EQ(attach.info.state, types::TerminalState::exited) << i;
  }
  // Compared inside EXPECT_TRUE so that a failure doesn't print two strings of 30000 characters.
  EXPECT_TRUE(kept_output(*m_terminals, ids[4]) == std::string(k_each, 'a'));

  // Forgetting ids[4] leaves 60000 bytes in use, so the next terminal brings it to 90000 and
  // ids[2] keeps its output. The one after would make 120000, and ids[2], now the oldest with any
  // output, loses it.
  ASSERT_EQ(failure(m_terminals->kill(ids[4], m_io.get_executor())), std::nullopt);
  ids.push_back(run());
  EXPECT_EQ(kept_output(*m_terminals, ids[2]).size(), k_each);
  EXPECT_EQ(kept_output(*m_terminals, ids[5]).size(), k_each);
  ids.push_back(run());
  EXPECT_EQ(kept_output(*m_terminals, ids[2]).size(), 0U);
  EXPECT_EQ(kept_output(*m_terminals, ids[3]).size(), k_each);
  // Seven were started and one was forgotten; those whose scrollback was given up are still
  // listed.
  EXPECT_EQ(m_terminals->list().size(), 6U);
}

TEST(UserShell, PrefersAnExecutableShellVariable) {
  zav_test::TempDir tmp;
  // Exists but isn't executable, which must count the same as a shell that doesn't exist: both
  // lead to the fallback that an empty environment gives.
  zav_test::write_file(tmp / "plain", "");
  const std::string fallback = user_shell(zav_core::MapEnvironment{});
  EXPECT_TRUE(drivers::is_executable(fallback));
  EXPECT_EQ(user_shell(zav_core::MapEnvironment{{"SHELL", "/bin/sh"}}), "/bin/sh");
  EXPECT_EQ(user_shell(zav_core::MapEnvironment{{"SHELL", (tmp / "plain").string()}}), fallback);
  EXPECT_EQ(user_shell(zav_core::MapEnvironment{{"SHELL", "/no/such/shell"}}), fallback);
}

TEST(DecodeInput, StrictBase64WithItsTexts) {
  // Offsets count from 0 and symbols are given as byte values: 42 is "*", 10 a newline, 61 "=". A
  // bad symbol is reported ahead of a bad length: "a*Vs bG8K" has 9 characters, like "aGVsbG8Ka",
  // yet its error names the "*". A "=" is accepted only as padding at the very end, after at least
  // two symbols. In "aB==" the "B" stands for 1, but its four low bits must be zero.
  const struct {
    std::string_view text;
    std::string_view bytes_or_error;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"aGk=", "hi", true},
      {"aGVsbG8K", "hello\n", true},
      {"aGk", "Invalid padding", false},
      {"aA", "Invalid padding", false},
      {"a", "Invalid input length: 1", false},
      {"aGVsbG8Ka", "Invalid input length: 9", false},
      {"aGk*", "Invalid symbol 42, offset 3.", false},
      {"a*Vs bG8K", "Invalid symbol 42, offset 1.", false},
      {"aGVsbG8K\n", "Invalid symbol 10, offset 8.", false},
      {"aGj=", "Invalid last symbol 106, offset 2.", false},
      {"aB==", "Invalid last symbol 66, offset 1.", false},
      {"a===", "Invalid symbol 61, offset 1.", false},
      {"aG=k", "Invalid symbol 61, offset 2.", false},
      {"aG==aGk=", "Invalid symbol 61, offset 2.", false},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_input(c.text);
    // Has to stop the test on a mismatch, because the next line reads either the value or the
    // error depending on what was expected.
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *decoded : decoded.error().message(), c.bytes_or_error) << c.text;
  }
}

TEST(ResumeRequest, RefusalsTitleAndFolder) {
  zav_test::TempDir tmp;
  types::Thread thread;
  thread.id = "T1";
  thread.harness = types::Harness::claude;
  thread.title = std::string(100, 'x');
  // This folder is never created, so the request comes out with no folder instead of one that
  // can't be entered.
  thread.cwd = (tmp / "gone").string();
  thread.session.harness = types::Harness::claude;
  thread.session.session_id = "S1";

  auto built = resume_request(thread, 0, 5000);
  ASSERT_EQ(failure(built), std::nullopt);
  const auto& request = built.value();
  // The 100 characters are cut to 59 plus the ellipsis, 60 in all; the harness name in front is
  // not counted.
  EXPECT_EQ(request.title, "claude · " + std::string(59, 'x') + "…");
  EXPECT_EQ(request.spec.cwd, std::nullopt);
  EXPECT_EQ(request.thread_id, "T1");
  // The size is passed on as given, even 0; clamping happens when the terminal is spawned.
  EXPECT_EQ(request.cols, 0);
  EXPECT_EQ(request.kind, types::TerminalKind::resume);

  // A copy of the thread that worked above with only the profile changed, so the refusal can come
  // from nothing else.
  types::Thread varne = thread;
  varne.session.profile = "varne:team";
  EXPECT_EQ(failure(resume_request(varne, 80, 24))->message,
            "Varne-only chats have no harness session to resume");
  types::Thread plain = thread;
  // The harness is stored on both the thread and its session, and both are changed so that they
  // agree.
  plain.harness = types::Harness::shell;
  plain.session.harness = types::Harness::shell;
  const auto refused = resume_request(plain, 80, 24);
  ASSERT_NE(failure(refused), std::nullopt);
  EXPECT_EQ(failure(refused)->code, rpc::k_not_supported);
  EXPECT_EQ(failure(refused)->message, "shell sessions can't be resumed by id");
}

}  // namespace
}  // namespace zavd::terminals
