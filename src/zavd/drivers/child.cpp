/*
 * Runs a command-line child process and connects its pipes to coroutines. `attach_child` moves the
 * pipe descriptors out of the process object and starts two reading tasks, one that queues
 * standard output as parsed JSON messages and one that keeps the tail of standard error. Each task
 * shares its buffer with the runner under a mutex and announces changes through a signal. The
 * runner takes messages with `next_input` or `next_json_line`, writes with `write_json_line`, and
 * ends the child with `stop_child` or by waiting in `reaped_within`. Dropping the `CliChild`
 * closes the pipes, which ends the tasks.
 */
#include "zavd/drivers/child.hpp"

#include "platform/process.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "zav_core/log.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/signal.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

namespace zavd::drivers {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using namespace net::experimental::awaitable_operators;
using zav_core::Error;
using zav_core::Result;

namespace {

using runtime::use_nothrow;
constexpr std::string_view k_target = "zavd::drivers";
constexpr size_t k_read_chunk = 262'144;
constexpr size_t k_stderr_chunk = 8'192;
// Parsed messages the reading task may hold ahead of the runner.
constexpr size_t k_lines_ahead = 64;
// How long `stop_child` waits after closing standard input, and then after SIGKILL.
constexpr auto k_stop_grace = std::chrono::seconds(3);
constexpr auto k_kill_grace = std::chrono::seconds(5);

// Set through `testing::set_stderr_read_delay` and read once when a standard-error reader starts,
// so a change affects only children attached afterwards.
std::atomic<int64_t> g_stderr_read_delay_ms{0};

// Form feed is in the set although the JSON grammar does not count it as whitespace, so it has to
// be trimmed before parsing.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_json_space(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_json_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// A pipe read by a task of its own on a strand; `close` ends the task from
// any thread.
class PipeTask {
 public:
  PipeTask(const net::any_io_executor& executor, int fd)
      : m_strand(net::make_strand(executor)), m_pipe(m_strand, fd) {}

  void close() {
    // The descriptor must not be closed while its strand uses it, so the close is posted there.
    // `keep` holds the object until the handler has run, even if the caller drops its pointer
    // right away.
    net::post(m_strand, [this, keep = m_self.lock()] {
      boost::system::error_code ignored;
      m_pipe.close(ignored);
    });
  }

 protected:
  // Must be declared before `m_pipe`: members are initialised in declaration order, and the pipe
  // is built on the strand.
  net::strand<net::any_io_executor> m_strand;
  net::posix::stream_descriptor m_pipe;
  // Set by each `start` before its reading task runs. A shared pointer here would make the object
  // keep itself alive.
  std::weak_ptr<PipeTask> m_self;
};

// A bounded queue between the reading task and the runner. The one signal serves both directions:
// the reader announces messages and the end, the runner announces room.
class OutputLines : public PipeTask {
 public:
  using PipeTask::PipeTask;

  static std::shared_ptr<OutputLines> start(const net::any_io_executor& executor, int fd) {
    auto lines = std::make_shared<OutputLines>(executor, fd);
    lines->m_self = lines;
    // The coroutine holds a shared pointer of its own, so the object outlives the `CliChild` until
    // the loop has finished.
    net::co_spawn(lines->m_strand, read_loop(lines),
                  runtime::log_failure(k_target, "the harness output reader failed"));
    return lines;
  }

  // Both steps are needed: the flag releases a reader that waits in `room`, and the close releases
  // one that waits in a read.
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopped = true;
    }
    m_changed.notify_all();
    close();
  }

  // Never waits. An empty result means either that nothing has come yet or that the output is
  // over; `ended` tells the two apart.
  std::optional<json::Value> try_take() {
    std::optional<json::Value> out;
    {
      std::lock_guard lock(m_mutex);
      if (m_items.empty()) {
        return std::nullopt;
      }
      out.emplace(std::move(m_items.front()));
      m_items.pop_front();
    }
    m_changed.notify_all();  // room for the reading task
    return out;
  }

  bool ended() {
    std::lock_guard lock(m_mutex);
    // The queue must be empty too, so messages read before the end of the output are still
    // delivered.
    return m_ended && m_items.empty();
  }

  // Completes once a message waits or the output has ended; takes nothing.
  net::awaitable<void> ready() {
    while (true) {
      // Taken before the state is looked at. A change between the look and the wait then moves the
      // epoch past `seen`, and the wakeup is not missed.
      const uint64_t seen = m_changed.epoch();
      {
        std::lock_guard lock(m_mutex);
        if (!m_items.empty() || m_ended) {
          co_return;
        }
      }
      co_await m_changed.wait(seen);
    }
  }

  // `ready` takes nothing, so each wakeup goes round again to fetch the message or find the end.
  net::awaitable<std::optional<json::Value>> next() {
    while (true) {
      if (auto item = try_take()) {
        co_return item;
      }
      if (ended()) {
        co_return std::nullopt;
      }
      co_await ready();
    }
  }

 private:
  static net::awaitable<void> read_loop(std::shared_ptr<OutputLines> self) {
    std::vector<char> buffer(k_read_chunk);
    // Holds an unfinished line from one read to the next: `{"a"` from one chunk and `:1}` with its
    // line feed from another make one message.
    std::string line;
    bool discarding = false;
    bool warned = false;
    // Room is asked for before each read, not for each line, so one chunk with many short lines
    // can push the queue past the limit. While the reader waits here the pipe fills up, and in the
    // end the child blocks on its own writes.
    while (co_await self->room()) {
      auto [ec, n] = co_await self->m_pipe.async_read_some(net::buffer(buffer), use_nothrow);
      if (ec) {
        break;
      }
      std::string_view chunk(buffer.data(), n);
      while (!chunk.empty()) {
        const size_t end = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, end);
        // Tested before the append, so `line` never grows beyond the limit.
        if (!discarding && line.size() + piece.size() > k_max_line_bytes) {
          // A runaway line: drop it as it streams instead of holding it.
          discarding = true;
          // Swapping with an empty string gives the memory back, which `clear` need not do.
          std::string().swap(line);
          if (!warned) {
            warned = true;
            zav_core::log::warn(k_target, fmt::format("dropped a harness output line over {} MiB",
                                                      k_max_line_bytes >> 20));
          }
        }
        if (!discarding) {
          line.append(piece);
        }
        // No line feed left in this chunk: the piece is already in `line`, or dropped, and the
        // next read continues it.
        if (end == std::string_view::npos) {
          break;
        }
        if (!discarding) {
          self->take_line(line);
        }
        // The line feed also ends a dropped line, so reading picks up again with the one after it.
        discarding = false;
        line.clear();
        chunk.remove_prefix(end + 1);
      }
    }
    // A last line without a line feed still counts, unless it was being dropped.
    if (!discarding && !line.empty()) {
      self->take_line(line);
    }
    {
      // Set only after the last `take_line`, so the runner cannot see the end before the final
      // message.
      std::lock_guard lock(self->m_mutex);
      self->m_ended = true;
    }
    self->m_changed.notify_all();
    boost::system::error_code ignored;
    self->m_pipe.close(ignored);
  }

  // Waits while the runner has enough messages to read; false once stopped.
  net::awaitable<bool> room() {
    while (true) {
      const uint64_t seen = m_changed.epoch();
      {
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
          co_return false;
        }
        if (m_items.size() < k_lines_ahead) {
          co_return true;
        }
      }
      co_await m_changed.wait(seen);
    }
  }

  // Blank lines and lines that are not JSON (banners, log lines) are skipped.
  void take_line(std::string_view raw) {
    const std::string_view text = trim_json_space(raw);
    if (text.empty()) {
      return;
    }
    // Parsed before the lock is taken, so a long message does not hold up the runner.
    auto value = json::parse(text);
    if (!value.ok()) {
      return;
    }
    {
      std::lock_guard lock(m_mutex);
      m_items.push_back(std::move(*value));
    }
    m_changed.notify_all();
  }

  // Guards the queue and the two flags below. The signal is notified after the lock is released.
  std::mutex m_mutex;
  std::deque<json::Value> m_items;
  bool m_ended = false;
  bool m_stopped = false;
  runtime::Signal m_changed;
};

// Reads standard error to its end even if nobody asks for it, so the child does not block on a
// full pipe. `mutex` guards `bytes` and `ended`.
struct StderrBuffer : PipeTask {
  using PipeTask::PipeTask;

  static std::shared_ptr<StderrBuffer> start(const net::any_io_executor& executor, int fd) {
    auto buffer = std::make_shared<StderrBuffer>(executor, fd);
    buffer->m_self = buffer;
    const auto delay = std::chrono::milliseconds(g_stderr_read_delay_ms.load());
    net::co_spawn(buffer->m_strand, pump_stderr(buffer, delay),
                  runtime::log_failure(k_target, "the harness stderr reader failed"));
    return buffer;
  }

  // Keeps the last bytes the child wrote to its standard error.
  static net::awaitable<void> pump_stderr(std::shared_ptr<StderrBuffer> self,
                                          std::chrono::milliseconds delay) {
    std::vector<char> chunk(k_stderr_chunk);
    while (true) {
      auto [ec, n] = co_await self->m_pipe.async_read_some(net::buffer(chunk), use_nothrow);
      // The delay comes before the error check, so it holds back the end of the stream as well as
      // the data.
      if (delay.count() > 0) {
        net::steady_timer hold(self->m_strand, delay);
        co_await hold.async_wait(use_nothrow);
      }
      if (ec) {
        break;
      }
      // The lock ends with this pass of the loop and is not held across the next await.
      std::lock_guard lock(self->mutex);
      self->bytes.append(chunk.data(), n);
      // Cuts by bytes, so the kept text can begin in the middle of a character. `stderr_tail`
      // repairs that with `lossy`.
      if (self->bytes.size() > k_stderr_keep) {
        self->bytes.erase(0, self->bytes.size() - k_stderr_keep);
      }
    }
    boost::system::error_code ignored;
    self->m_pipe.close(ignored);
    {
      std::lock_guard lock(self->mutex);
      self->ended = true;
    }
    self->changed.notify_all();
  }

  // Completes once the stream has ended or `limit` has passed.
  net::awaitable<void> wait_end(std::chrono::steady_clock::duration limit) {
    // Made once, outside the loop, so a wakeup before the end of the stream does not extend the
    // limit.
    net::steady_timer deadline(co_await net::this_coro::executor, limit);
    bool timed_out = false;
    while (!timed_out) {
      const uint64_t seen = changed.epoch();
      {
        std::lock_guard lock(mutex);
        if (ended) {
          co_return;
        }
      }
      // Built apart from the co_await: g++ 12 may destroy temporaries made
      // inside one twice.
      auto moved = changed.wait(seen);
      auto timer = deadline.async_wait(net::use_awaitable);
      auto either = std::move(moved) || std::move(timer);
      // Index 1 is the timer, the second operand of `||`. Whichever side completes first cancels
      // the other.
      timed_out = (co_await std::move(either)).index() == 1;
    }
  }

  mutable std::mutex mutex;
  std::string bytes;
  bool ended = false;
  runtime::Signal changed;
};

// The child's exit as a readable descriptor; without one (the system would
// not give it) the wait looks at the child every 50 ms instead.
class ExitWatch {
 public:
  ExitWatch(const net::any_io_executor& executor, pid_t pid) : m_pipe(executor) {
    const int fd = platform::open_exit_watch(pid);
    if (fd >= 0) {
      // From here on `m_pipe` owns the descriptor and closes it. If it stays unassigned, `is_open`
      // is false and `wait` uses the timer.
      m_pipe.assign(fd);
    }
  }

  // Completes once the descriptor turns readable, or after a short poll
  // interval when there is none; the caller looks at the child afterwards.
  net::awaitable<void> wait() {
    if (m_pipe.is_open()) {
      // Waits for readiness and reads nothing. The exit status comes from `try_wait` on the
      // process.
      co_await m_pipe.async_wait(net::posix::stream_descriptor::wait_read, use_nothrow);
    } else {
      net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await timer.async_wait(use_nothrow);
    }
  }

 private:
  net::posix::stream_descriptor m_pipe;
};

CliChild::CliChild(process::ChildProcess process) : child(std::move(process)) {}
CliChild::CliChild(CliChild&&) noexcept = default;
CliChild& CliChild::operator=(CliChild&&) noexcept = default;

CliChild::~CliChild() {
  // The reading tasks end when their pipes close; a grandchild that holds
  // them open must not keep them (and their buffers) alive.
  if (output) {
    output->stop();
  }
  if (stderr_buffer) {
    stderr_buffer->close();
  }
  // `child` kills and reaps the group if nobody waited for it.
}

Result<CliChild> spawn_cli(const net::any_io_executor& executor,
                           const zav_core::Environment& environment, std::string_view program,
                           const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  const auto found = find_program(environment, program);
  if (!found) {
    return Error(fmt::format("{} is not installed", program));
  }
  process::Command command;
  command.program = *found;
  command.args = args;
  command.cwd = cwd;
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  if (auto path = search_path(environment)) {
    command.env.emplace_back("PATH", std::move(*path));
  }
  command.env.insert(command.env.end(), env.begin(), env.end());
  auto spawned = process::ChildProcess::spawn(command, environment);
  if (!spawned.ok()) {
    return std::move(spawned).error().context(fmt::format("spawn {}", program));
  }
  // Without standard output there would be no messages to read, so this is an error here, while
  // `attach_child` just leaves that part empty.
  if (!spawned->out().valid()) {
    return Error("stdout");
  }
  return attach_child(executor, std::move(*spawned));
}

// Takes over a process that is already running. A pipe that was not asked for leaves its member
// null, and the functions below check `stdin_pipe` and `stderr_buffer` before using them.
CliChild attach_child(const net::any_io_executor& executor, process::ChildProcess process) {
  CliChild child(std::move(process));
  child.pid = child.child.pid();
  if (child.child.in().valid()) {
    // `release` gives up the descriptor, so the process object does not close it a second time.
    child.stdin_pipe =
        std::make_unique<net::posix::stream_descriptor>(executor, child.child.in().release());
  }
  if (child.child.out().valid()) {
    child.output = OutputLines::start(executor, child.child.out().release());
  }
  if (child.child.err().valid()) {
    child.stderr_buffer = StderrBuffer::start(executor, child.child.err().release());
  }
  child.exit = std::make_shared<ExitWatch>(executor, child.child.pid());
  return child;
}

net::awaitable<std::optional<json::Value>> next_json_line(OutputLines& lines) {
  co_return co_await lines.next();
}

net::awaitable<zav_core::Status> write_json_line(CliChild& child, const json::Value& value) {
  if (!child.stdin_pipe) {
    co_return Error("stdin closed");
  }
  // The line stays in the coroutine frame until the write completes, as the buffer only refers to
  // it. The compact form and the line feed make one message per line.
  std::string line = json::to_compact(value);
  line.push_back('\n');
  auto [ec, n] = co_await net::async_write(*child.stdin_pipe, net::buffer(line), use_nothrow);
  if (ec) {
    co_return Error(ec.message());
  }
  if (n < line.size()) {
    co_return Error("short write");
  }
  co_return zav_core::ok();
}

// Looks at the child first and waits afterwards, so one that has already exited is found without a
// wait. The deadline is shared by all rounds of the loop.
net::awaitable<bool> reaped_within(CliChild& child, std::chrono::steady_clock::duration limit) {
  net::steady_timer deadline(co_await net::this_coro::executor, limit);
  bool timed_out = false;
  while (true) {
    auto status = child.child.try_wait();
    if (!status.ok() || *status) {
      co_return true;  // a failed wait will not succeed later either
    }
    // Checked after `try_wait`, so the child gets one more look once the time is up and an exit at
    // the last moment still counts.
    if (timed_out) {
      co_return false;
    }
    // Built apart from the co_await: g++ 12 may destroy temporaries made
    // inside one twice.
    auto exited = child.exit->wait();
    auto timer = deadline.async_wait(net::use_awaitable);
    auto either = std::move(exited) || std::move(timer);
    const auto which = co_await std::move(either);
    timed_out = which.index() == 1;
  }
}

// Stops in stages: end of file on standard input, up to 3 seconds to leave, SIGKILL, then up to 5
// seconds to be reaped. It takes about 8 seconds at most.
net::awaitable<void> stop_child(CliChild& child) {
  child.stdin_pipe.reset();
  // `reaped_within` uses the exit watch without a check, so a child without one must not get
  // there.
  if (!child.exit) {
    co_return;
  }
  if (co_await reaped_within(child, k_stop_grace)) {
    co_return;
  }
  // The child has not been reaped at this point, so its pid cannot belong to another process yet.
  // The negative pid addresses the process group, and the second call reaches the child itself if
  // it leads no such group.
  if (child.pid) {
    ::kill(-*child.pid, SIGKILL);
    ::kill(*child.pid, SIGKILL);
  }
  const bool reaped = co_await reaped_within(child, k_kill_grace);
  if (!reaped) {
    // Dropping the child blocks on its reaping then; a process that ignores
    // SIGKILL for this long is stuck in the kernel.
    zav_core::log::warn(k_target, "a killed harness has not ended yet");
  }
}

// Joins the last three lines that are not blank into one: "a\nb\n\nc\nd\n" gives "b | c | d". It
// does not wait, so it shows what has been read so far.
std::string stderr_tail(const CliChild& child) {
  if (!child.stderr_buffer) {
    return {};
  }
  std::string text;
  {
    // The reading task may still be appending, so the bytes are copied and repaired under the lock
    // and split up after it.
    std::lock_guard lock(child.stderr_buffer->mutex);
    text = zav_core::utf8::lossy(child.stderr_buffer->bytes);
  }
  std::vector<std::string_view> lines;
  // The views collected in `lines` point into `text`, which must stay unchanged until they are
  // joined.
  std::string_view rest(text);
  while (true) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!zav_core::utf8::trim(line).empty()) {
      lines.push_back(line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  std::string joined;
  // Five lines start at index 2. With three or fewer the start is 0, as the unsigned subtraction
  // would wrap round.
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    if (!joined.empty()) {
      joined += " | ";
    }
    joined += lines[i];
  }
  return zav_import::util::truncate(joined, 400);
}

// Returns whatever has arrived when the limit passes, so a grandchild that holds the pipe open
// cannot block the caller. These are raw bytes and may begin inside a character.
net::awaitable<std::string> stderr_bytes(CliChild& child,
                                         std::chrono::steady_clock::duration limit) {
  if (!child.stderr_buffer) {
    co_return std::string();
  }
  co_await child.stderr_buffer->wait_end(limit);
  std::lock_guard lock(child.stderr_buffer->mutex);
  co_return child.stderr_buffer->bytes;
}

net::awaitable<std::string> exit_text(CliChild& child, std::string format) {
  auto status = child.child.try_wait();
  // Stays "signal" for a child ended by a signal, and also for one that is still running or cannot
  // be waited for.
  std::string code = "signal";
  if (status.ok() && *status && !child.child.signalled()) {
    code = std::to_string(**status);
  }
  // The last words of a child can arrive after its exit, so the stream gets a short time to end
  // before the tail is taken.
  if (child.stderr_buffer) {
    co_await child.stderr_buffer->wait_end(k_stderr_end_wait);
  }
  // The format is a run-time value, hence `fmt::runtime`. Its first argument is the code and its
  // second the tail.
  co_return fmt::format(fmt::runtime(format), code, stderr_tail(child));
}

namespace testing {
void set_stderr_read_delay(std::chrono::milliseconds delay) {
  g_stderr_read_delay_ms.store(delay.count());
}
}  // namespace testing

// Returns one command or message, or word that one of the two sources has ended. While `stopping`,
// the commands are left in their queue and only the output counts.
net::awaitable<Input> next_input(CommandReceiver& commands, OutputLines& lines, bool stopping,
                                 InputOrder order) {
  thread_local std::minstd_rand coin(std::random_device{}());
  while (true) {
    // With no fixed order a random bit picks who is looked at first, so a source that is always
    // busy cannot starve the other.
    const bool commands_first =
        !stopping && (order == InputOrder::commands_first || (coin() & 1U) != 0);
    for (int turn = 0; turn < 2; ++turn) {
      // With `commands_first` false, turn 0 compares true with false and looks at the output, and
      // turn 1 compares false with false and looks at the commands. With true the order is
      // reversed.
      const bool look_at_commands = (turn == 0) == commands_first;
      if (look_at_commands) {
        if (stopping) {
          continue;
        }
        if (auto command = commands.try_recv()) {
          co_return input::Command{std::move(*command)};
        }
        // Asked only after `try_recv` came back empty, so commands still queued are delivered
        // before the close is reported. The output below follows the same order.
        if (commands.finished()) {
          co_return input::CommandsClosed{};
        }
      } else {
        if (auto message = lines.try_take()) {
          co_return input::Message{std::move(*message)};
        }
        if (lines.ended()) {
          co_return input::OutputEnded{};
        }
      }
    }
    if (stopping) {
      co_await lines.ready();
    } else {
      auto command_ready = commands.ready();
      auto line_ready = lines.ready();
      auto either = std::move(command_ready) || std::move(line_ready);
      // Which side won does not matter: `ready` on the output takes no message, so cancelling it
      // loses none, and the loop looks at both sources again.
      co_await std::move(either);
    }
  }
}

}  // namespace zavd::drivers
