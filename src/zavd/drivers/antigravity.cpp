/*
 * Runs a command-line program once for each prompt and turns what it writes into driver events.
 * `start` makes the command and event queues and launches `run` on a strand of its own. `run`
 * takes commands between turns and hands a prompt to `run_turn`, which spawns the process, reads
 * its JSON lines through `parse_line` and reads the same command queue until the turn is over. The
 * runner carries the conversation id and the model from one turn to the next, so `send_events`
 * must see an event before it is passed on.
 */
#include "zavd/drivers/antigravity.hpp"

#include "zav_core/log.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/process/process.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

namespace zavd::drivers::antigravity {

namespace net = boost::asio;
using zav_core::Error;

namespace {

using runtime::use_nothrow;
constexpr std::string_view k_target = "zavd::drivers";

// The frame keeps more standard error than a turn's text is made of.
static_assert(k_stderr_keep <= drivers::k_stderr_keep);

// Owned by the coroutine frame of `run` and used from its strand, so the fields need no lock.
// `conversation` is empty until a session is resumed or a turn reports its id.
struct AgyRunner {
  DriverOptions options;
  std::filesystem::path program;
  std::optional<std::string> conversation;
  CommandReceiver commands;
  EventSender events;
};

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration span) {
  net::steady_timer timer(co_await net::this_coro::executor, span);
  co_await timer.async_wait(use_nothrow);
}

// The text a turn keeps of its standard error: what it wrote, ended with a
// line feed, cut to its last `k_stderr_keep` bytes at a character boundary.
std::string kept_stderr(std::string_view bytes) {
  // `keep_stderr_line` adds a line feed itself, so one is taken off first: "abc\n" stays "abc\n"
  // and does not become "abc\n\n".
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  std::string text;
  keep_stderr_line(text, bytes);
  return text;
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
    // Blankness is judged on a trimmed view, but the line is stored with its own spaces.
    // "a\nb\n\n" gives "b", and text with blank lines alone gives nothing.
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
  // The arguments are built anew for each turn, so a model or conversation changed since the last
  // turn takes effect here.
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

// Passes the events of one line on in order and picks out the two that matter to the runner.
// `ended` is set but never cleared here, and events after a `TurnEnded` in the same vector are
// still sent.
void send_events(AgyRunner& runner, std::vector<DriverEvent> events, bool& ended) {
  for (auto& event : events) {
    if (const auto* session = std::get_if<event::SessionId>(&event)) {
      constexpr std::string_view prefix = "antigravity:";
      // Cleared first, so a key without the prefix leaves no conversation and the next turn runs
      // without "--conversation". "antigravity:abc" leaves "abc".
      runner.conversation.reset();
      if (session->key.starts_with(prefix)) {
        runner.conversation = session->key.substr(prefix.size());
      }
    } else if (std::holds_alternative<event::TurnEnded>(event)) {
      ended = true;
    }
    // The move comes last because `session` points into `event`.
    runner.events.send(std::move(event));
  }
}

// One turn: `agy` from start to exit. True when a shutdown stopped it, after
// which the runner ends.
net::awaitable<bool> run_turn(AgyRunner& runner, const std::string& text) {
  // Sent before the spawn, so a failed spawn also reads as a turn that started and ended.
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
  const auto ex = co_await net::this_coro::executor;
  CliChild child = attach_child(ex, std::move(*spawned));

  AgyTurnParser parser;
  // `ended` means that a `TurnEnded` was already sent. It keeps the exit handling at the bottom
  // from sending a second one.
  bool ended = false;
  bool shutdown = false;
  bool stop = false;
  while (!ended && !stop) {
    // Commands first: they only stop the turn, which should not wait for
    // output already queued.
    auto next =
        co_await next_input(runner.commands, *child.output, false, InputOrder::commands_first);
    if (auto* command = std::get_if<input::Command>(&next)) {
      shutdown = std::holds_alternative<command::Shutdown>(command->command);
      stop = shutdown || std::holds_alternative<command::Interrupt>(command->command);
      // any other command is dropped during a turn
    } else if (std::holds_alternative<input::CommandsClosed>(next)) {
      // A closed command queue is handled as a shutdown, since nobody is left to send another
      // prompt.
      shutdown = stop = true;
    } else if (auto* message = std::get_if<input::Message>(&next)) {
      send_events(runner, parse_line(parser, message->value), ended);
    } else {
      // `ended` stays false here, so the exit status and the standard error decide below how the
      // turn ended.
      break;  // the output ended
    }
  }
  if (stop) {
    child.child.signal(SIGINT);
    // The whole grace period is waited out, even when the process exits at once on the interrupt.
    co_await sleep_for(k_interrupt_grace);
    child.child.signal(SIGKILL);
    // What it wrote after the interrupt is not read: the output is not
    // looked at again.
    runner.events.send(system_item("Stopped."));
    runner.events.send(event::TurnEnded{true});
    ended = true;
  }

  // Stays empty when the process did not exit in time or could not be waited for. Both then count
  // as failure.
  std::optional<int> status;
  // `reaped_within` also returns true when the wait itself failed, so the result of `try_wait` is
  // checked once more.
  if (co_await reaped_within(child, k_exit_grace)) {
    if (auto reaped = child.child.try_wait(); reaped.ok()) {
      status = *reaped;
    }
  } else {
    child.child.kill();
  }
  // Reached with `ended` false when the output closed before a "result" line. Exit status 0 then
  // ends the turn as a success. Otherwise the last line that is not blank becomes the message:
  // "warn\nno login\n" gives "agy: no login".
  if (!ended) {
    const std::string stderr_text = kept_stderr(co_await stderr_bytes(child, k_stderr_wait));
    const bool succeeded = status && *status == 0;
    if (!succeeded) {
      const std::string message = fmt::format(
          "agy: {}",
          zav_import::util::truncate(last_line(stderr_text).value_or("agy exited"), 400));
      runner.events.send(system_item(message));
      runner.events.send(event::TurnError{message});
    }
    runner.events.send(event::TurnEnded{!succeeded});
  }
  // Dropping the child ends its reading tasks.
  co_return shutdown;
}

// `owned` lives in the coroutine frame, which keeps the `runner` reference valid across every
// suspension and into `run_turn`.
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
      // `run_turn` takes the text by reference, so the copy above must live until this await
      // completes.
      if (co_await run_turn(runner, text)) {
        break;
      }
    } else if (const auto* model = std::get_if<command::SetModel>(&*command)) {
      // The next turn's arguments are the first to use the new model; a running process is not
      // touched.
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
  // With `keep` 2, "aé\n" is the four bytes 61 C3 A9 0A. The cut starts at 2, on the continuation
  // byte A9, and moves to 3, so only the line feed stays. The result can thus be shorter than
  // `keep`, never longer.
  size_t cut = text.size() - keep;
  // The bound matters for a `keep` of 0, where the cut already stands at the end of the text.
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
    // Queued before the runner exists, so a resumed session's id is the first event the receiver
    // gets.
    event_tx.send(event::SessionId{fmt::format("antigravity:{}", *conversation)});
  }
  DriverHandle handle;
  handle.commands = std::move(command_tx);
  handle.events = std::make_unique<EventReceiver>(std::move(event_rx));
  const auto executor = context.executor;
  auto runner = std::make_unique<AgyRunner>(AgyRunner{std::move(options), std::move(*program),
                                                      std::move(conversation),
                                                      std::move(command_rx), std::move(event_tx)});
  // The strand keeps the runner's steps from overlapping on an executor with several threads. The
  // coroutine takes ownership of the runner, so the returned handle holds only the outer ends of
  // the queues.
  net::co_spawn(net::make_strand(executor), run(std::move(runner)),
                runtime::log_failure(k_target, "agy runner failed"));
  return handle;
}

}  // namespace zavd::drivers::antigravity
