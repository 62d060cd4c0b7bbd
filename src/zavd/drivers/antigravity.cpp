#include "zavd/drivers/antigravity.hpp"

#include "platform/process.hpp"
#include "protocol/json_reader.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/process/process.hpp"
#include "zavd/runtime/signal.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

namespace zavd::drivers::antigravity {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using namespace net::experimental::awaitable_operators;
using zav_core::Error;

namespace {

using runtime::use_nothrow;
constexpr std::string_view k_target = "zavd::drivers";
constexpr size_t k_read_chunk = 8192;
constexpr auto k_exit_poll = std::chrono::milliseconds(50);

using Pipe = std::shared_ptr<net::posix::stream_descriptor>;
using LineQueue = runtime::Queue<json::Value>;

struct AgyRunner {
  DriverOptions options;
  std::filesystem::path program;
  std::optional<std::string> conversation;
  CommandReceiver commands;
  EventSender events;
};

// The standard error a turn collected, filled by its reading task.
struct StderrText {
  std::string text;
  bool done = false;
  runtime::Signal changed;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void take_line(std::string_view raw, const LineQueue::Sender& lines) {
  while (!raw.empty() && is_json_space(raw.front())) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && is_json_space(raw.back())) {
    raw.remove_suffix(1);
  }
  if (raw.empty()) {
    return;
  }
  auto value = json::parse(raw);
  if (value.ok()) {
    lines.send(std::move(*value));
  }
}

// Splits the output into JSON values until it ends or its pipe is closed;
// lines that are not JSON are skipped, and a line past the size limit is
// dropped as it streams. The queue closes when this task ends.
net::awaitable<void> read_lines(Pipe pipe, LineQueue::Sender lines) {
  std::vector<char> buffer(k_read_chunk);
  std::string line;
  bool discarding = false;
  while (true) {
    auto [ec, n] = co_await pipe->async_read_some(net::buffer(buffer), use_nothrow);
    if (ec) {
      break;
    }
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (!discarding && line.size() + piece.size() > k_max_line_bytes) {
        discarding = true;
        std::string().swap(line);
      }
      if (!discarding) {
        line.append(piece);
      }
      if (end == std::string_view::npos) {
        break;
      }
      if (!discarding) {
        take_line(line, lines);
      }
      discarding = false;
      line.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  if (!discarding) {
    take_line(line, lines);
  }
}

// Collects the standard error line by line, keeping its last bytes.
net::awaitable<void> read_stderr(Pipe pipe, std::shared_ptr<StderrText> out) {
  std::vector<char> buffer(k_read_chunk);
  std::string line;
  while (true) {
    auto [ec, n] = co_await pipe->async_read_some(net::buffer(buffer), use_nothrow);
    if (ec) {
      break;
    }
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      line.append(chunk.substr(0, end));
      if (end == std::string_view::npos) {
        // Only the end of a long line can be kept.
        if (line.size() > 2 * k_stderr_keep) {
          line.erase(0, line.size() - k_stderr_keep - 8);
        }
        break;
      }
      keep_stderr_line(out->text, line);
      line.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  if (!line.empty()) {
    keep_stderr_line(out->text, line);
  }
  out->done = true;
  out->changed.notify_all();
}

void close_pipe(const Pipe& pipe) {
  boost::system::error_code ignored;
  pipe->close(ignored);
}

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration span) {
  net::steady_timer timer(co_await net::this_coro::executor, span);
  co_await timer.async_wait(use_nothrow);
}

// The child's exit status once it exits within `limit`; none when it does
// not, or when waiting for it fails.
net::awaitable<std::optional<int>> wait_exit(process::ChildProcess& child,
                                             std::chrono::steady_clock::duration limit) {
  const auto ex = co_await net::this_coro::executor;
  net::posix::stream_descriptor watch(ex);
  zav_core::Fd watch_fd(platform::open_exit_watch(child.pid()));
  if (watch_fd.valid()) {
    watch.assign(watch_fd.release());
  }
  net::steady_timer deadline(ex, limit);
  bool timed_out = false;
  while (true) {
    auto status = child.try_wait();
    if (!status.ok()) {
      co_return std::nullopt;
    }
    if (*status) {
      co_return **status;
    }
    if (timed_out) {
      co_return std::nullopt;
    }
    // Built apart from the co_await: g++ 12 may destroy temporaries made
    // inside one twice.
    net::steady_timer poll(ex, k_exit_poll);
    auto exited = watch.is_open()
                      ? watch.async_wait(net::posix::stream_descriptor::wait_read, use_nothrow)
                      : poll.async_wait(use_nothrow);
    auto timer = deadline.async_wait(use_nothrow);
    auto either = std::move(exited) || std::move(timer);
    const auto which = co_await std::move(either);
    timed_out = which.index() == 1;
  }
}

// Waits up to `limit` for the standard-error task to end.
net::awaitable<void> wait_stderr(StderrText& text, std::chrono::steady_clock::duration limit) {
  net::steady_timer deadline(co_await net::this_coro::executor, limit);
  while (!text.done) {
    const uint64_t seen = text.changed.epoch();
    if (text.done) {
      break;
    }
    auto changed = text.changed.wait(seen);
    auto timer = deadline.async_wait(use_nothrow);
    auto either = std::move(changed) || std::move(timer);
    if ((co_await std::move(either)).index() == 1) {
      break;
    }
  }
}

// The last line of `text` that is not blank, without its line ending.
std::optional<std::string> last_line(std::string_view text) {
  std::optional<std::string> last;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!zav_core::utf8::trim(line).empty()) {
      last = std::string(line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return last;
}

process::Command turn_command(const AgyRunner& runner, const zav_core::Environment& environment,
                              const std::string& text) {
  process::Command command;
  command.program = runner.program;
  command.args = turn_args(runner.options, runner.conversation, text);
  command.cwd = runner.options.cwd;
  command.in = process::Stdio::null;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  if (auto path = search_path(environment)) {
    command.env.emplace_back("PATH", std::move(*path));
  }
  return command;
}

void send_events(AgyRunner& runner, std::vector<DriverEvent> events, bool& ended) {
  for (auto& event : events) {
    if (const auto* session = std::get_if<event::SessionId>(&event)) {
      constexpr std::string_view prefix = "antigravity:";
      runner.conversation.reset();
      if (session->key.starts_with(prefix)) {
        runner.conversation = session->key.substr(prefix.size());
      }
    } else if (std::holds_alternative<event::TurnEnded>(event)) {
      ended = true;
    }
    runner.events.send(std::move(event));
  }
}

// One turn: `agy` from start to exit. True when a shutdown stopped it, after
// which the runner ends.
net::awaitable<bool> run_turn(AgyRunner& runner, const std::string& text) {
  runner.events.send(event::TurnStarted{});
  const auto& environment = *runner.options.environment;
  auto spawned = process::ChildProcess::spawn(turn_command(runner, environment, text), environment);
  if (!spawned.ok()) {
    // Linux refuses a single argument over 128 KiB, so a long enough prompt
    // ends here too.
    runner.events.send(system_item(fmt::format("agy: {}", spawned.error().one_line())));
    runner.events.send(event::TurnEnded{true});
    co_return false;
  }
  process::ChildProcess child = std::move(*spawned);
  const pid_t pid = child.pid();
  const auto ex = co_await net::this_coro::executor;
  auto out_pipe = std::make_shared<net::posix::stream_descriptor>(ex, child.out().release());
  auto err_pipe = std::make_shared<net::posix::stream_descriptor>(ex, child.err().release());
  auto [line_tx, lines] = runtime::make_queue<json::Value>();
  net::co_spawn(ex, read_lines(out_pipe, std::move(line_tx)), net::detached);
  auto stderr_text = std::make_shared<StderrText>();
  net::co_spawn(ex, read_stderr(err_pipe, stderr_text), net::detached);

  AgyTurnParser parser;
  bool ended = false;
  bool shutdown = false;
  bool stop = false;
  while (!ended && !stop) {
    if (auto command = runner.commands.try_recv()) {
      shutdown = std::holds_alternative<command::Shutdown>(*command);
      stop = shutdown || std::holds_alternative<command::Interrupt>(*command);
      continue;  // any other command is dropped during a turn
    }
    if (runner.commands.finished()) {
      shutdown = stop = true;
      continue;
    }
    if (auto line = lines.try_recv()) {
      send_events(runner, parse_line(parser, *line), ended);
      continue;
    }
    if (lines.finished()) {
      break;
    }
    auto command_ready = runner.commands.ready();
    auto line_ready = lines.ready();
    auto either = std::move(command_ready) || std::move(line_ready);
    co_await std::move(either);
  }
  if (stop) {
    if (pid > 0) {
      ::kill(-pid, SIGINT);
      co_await sleep_for(k_interrupt_grace);
      ::kill(-pid, SIGKILL);
    }
    close_pipe(out_pipe);  // what it wrote after the interrupt is not read
    runner.events.send(system_item("Stopped."));
    runner.events.send(event::TurnEnded{true});
    ended = true;
  }

  const std::optional<int> status = co_await wait_exit(child, k_exit_grace);
  if (!status) {
    child.kill();
  }
  if (!ended) {
    co_await wait_stderr(*stderr_text, k_stderr_wait);
    const bool succeeded = status && *status == 0;
    if (!succeeded) {
      const std::string message = fmt::format(
          "agy: {}",
          zav_import::util::truncate(last_line(stderr_text->text).value_or("agy exited"), 400));
      runner.events.send(system_item(message));
      runner.events.send(event::TurnError{message});
    }
    runner.events.send(event::TurnEnded{!succeeded});
  }
  close_pipe(out_pipe);
  close_pipe(err_pipe);
  co_return shutdown;
}

net::awaitable<void> run(std::unique_ptr<AgyRunner> owned) {
  AgyRunner& runner = *owned;
  while (true) {
    auto command = co_await runner.commands.recv();
    if (!command || std::holds_alternative<command::Shutdown>(*command)) {
      break;
    }
    if (const Prompt* prompt = prompt_of(*command)) {
      // Images are not passed to agy.
      const std::string text = prompt->text;
      if (co_await run_turn(runner, text)) {
        break;
      }
    } else if (const auto* model = std::get_if<command::SetModel>(&*command)) {
      runner.options.model = model->model;
      runner.events.send(system_item(fmt::format("Model: {}", model->model)));
    }
  }
  runner.events.send(event::Exited{});
}

}  // namespace

void keep_stderr_line(std::string& text, std::string_view line, size_t keep) {
  text.append(line);
  text.push_back('\n');
  if (text.size() <= keep) {
    return;
  }
  size_t cut = text.size() - keep;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
    ++cut;
  }
  text.erase(0, cut);
}

zav_core::Result<DriverHandle> start(DriverOptions options) {
  const DriverContext context = options.context();
  if (!context.executor || !context.environment) {
    return Error("agy: the driver was given no runtime to run in");
  }
  auto program = find_program(*context.environment, "agy");
  if (!program) {
    return Error("agy (Antigravity CLI) is not installed");
  }
  auto [command_tx, command_rx] = runtime::make_queue<DriverCommand>();
  auto [event_tx, event_rx] = runtime::make_queue<DriverEvent>();
  std::optional<std::string> conversation;
  if (options.session) {
    conversation = options.session->session_id;
    event_tx.send(event::SessionId{fmt::format("antigravity:{}", *conversation)});
  }
  DriverHandle handle;
  handle.commands = std::move(command_tx);
  handle.events = std::make_unique<EventReceiver>(std::move(event_rx));
  const auto executor = context.executor;
  auto runner = std::make_unique<AgyRunner>(AgyRunner{std::move(options), std::move(*program),
                                                      std::move(conversation),
                                                      std::move(command_rx), std::move(event_tx)});
  net::co_spawn(net::make_strand(executor), run(std::move(runner)),
                [](const std::exception_ptr& failed) {
                  if (!failed) {
                    return;
                  }
                  try {
                    std::rethrow_exception(failed);
                  } catch (const std::exception& e) {
                    zav_core::log::warn(k_target, fmt::format("agy runner failed: {}", e.what()));
                  }
                });
  return handle;
}

}  // namespace zavd::drivers::antigravity
