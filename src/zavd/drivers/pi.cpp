/*
 * Runs one pi child and talks to it in JSON lines. `start` spawns it, makes the command and event
 * queues and launches `run`, whose `Runner` takes one input at a time: pi's messages go through
 * `handle_event`, the owner's commands become requests. Both sides work on one `PiState`, which
 * needs no lock because the runner is a single coroutine on its own strand. Stopping closes pi's
 * input, reads on for a short grace, ends the child and sends `Exited` last. The free functions
 * below the class build the arguments, configuration and requests.
 */
#include "zavd/drivers/pi.hpp"

#include "zav_core/utf8.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/runtime/failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <type_traits>
#include <utility>

namespace zavd::drivers::pi {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using namespace net::experimental::awaitable_operators;
using zav_core::Error;
using zav_core::Result;

namespace {

constexpr std::string_view k_exit_format = "pi exited ({}): {}";
// An effort outside this list is left out of the arguments, and pi then uses its own level.
constexpr std::array<std::string_view, 7> k_thinking_levels = {"off",  "minimal", "low", "medium",
                                                               "high", "xhigh",   "max"};
// Shared by the /model command and the answer to the "zav:model" question, so both switches carry
// the same id.
constexpr std::string_view k_model_request = "zav-cmd-model";
// Held messages keep a view of this text or the next, not a copy, so both must stay constants that
// live as long as the program.
constexpr std::string_view k_steer = "steer";
constexpr std::string_view k_follow_up = "followUp";
// How long pi's output is still read after its input was closed.
constexpr auto k_output_grace = std::chrono::seconds(3);

json::Value request(std::string_view id, std::string_view type) {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["type"] = type;
  return out;
}

// The "cmd" part keeps these ids apart from the turns' numbered ones: "zav-cmd-models" against
// "zav-7".
json::Value command_request(std::string_view suffix, std::string_view type) {
  return request(fmt::format("zav-cmd-{}", suffix), type);
}

DriverEvent notice(const zav_core::Clock& clock, std::string text) {
  return event::Item{system_item(clock, std::move(text))};
}

// The runner's side of one child: writes and sends, each failure of a write
// ignored unless the caller looks at it.
class Runner {
 public:
  Runner(const net::any_io_executor& executor, CliChild child, CommandReceiver commands,
         EventSender events, PiState state)
      : m_child(std::move(child)),
        m_grace(executor),
        m_commands(std::move(commands)),
        m_events(std::move(events)),
        m_state(std::move(state)) {}

  // Runs until pi's output ends or the grace runs out. Closed commands do not break the loop; they
  // start the stop, and the messages pi still writes are handled as before.
  net::awaitable<void> serve() {
    const json::Value opening = request("zav-state", "get_state");
    (void)co_await m_child_write(opening);
    while (true) {
      std::optional<Input> next = co_await next_input_in_time();
      if (!next) {
        break;  // pi kept its output open past the grace; stop_child ends it
      }
      Input& input = *next;
      if (auto* message = std::get_if<input::Message>(&input)) {
        // The reply is written before the events go out, and held messages come last, since this
        // very message may have ended the compaction they wait for.
        Handled handled = handle_event(m_state, message->value);
        if (handled.reply) {
          (void)co_await m_child_write(*handled.reply);
        }
        send_all(std::move(handled.events));
        co_await release_held();
      } else if (std::holds_alternative<input::OutputEnded>(input)) {
        break;
      } else if (std::holds_alternative<input::CommandsClosed>(input)) {
        stop();
      } else {
        co_await command(std::get<input::Command>(input).command);
      }
    }
    // The child is brought to its end first, so that `finish` can ask how it exited.
    co_await stop_child(m_child);
    co_await finish();
  }

  // The last event, whatever happened before.
  net::awaitable<void> finish() {
    std::optional<std::string> reason;
    // An exit that was asked for carries no reason; a reason tells the listener that pi ended by
    // itself.
    if (!m_state.shutting_down) {
      reason = co_await exit_text(m_child, std::string(k_exit_format));
    }
    m_events.send(event::Exited{std::move(reason)});
  }

  // After an escape from `serve`: the child is killed and reaped with it.
  void fail(std::string_view why) {
    // Takes the place of `finish` when `serve` threw, without waiting on the child again.
    m_events.send(event::Exited{fmt::format("pi driver failed: {}", why)});
  }

 private:
  net::awaitable<zav_core::Status> m_child_write(const json::Value& value) {
    auto written = co_await write_json_line(m_child, value);
    co_return written;
  }

  void send_all(std::vector<DriverEvent> events) {
    for (auto& e : events) {
      m_events.send(std::move(e));
    }
  }

  // May be called more than once, by a stop command and then by the closed queue. The grace is set
  // the first time only, so a second call cannot prolong it.
  void stop() {
    if (!m_state.shutting_down) {
      m_grace.expires_after(k_output_grace);
    }
    m_state.shutting_down = true;
    // Dropping the pipe closes pi's input, which is its signal to finish.
    m_child.stdin_pipe.reset();
  }

  // The next input; once stopping, none when pi's output has not ended
  // within the grace (a pi that ignores the end of its input, or a process
  // it started that holds the output open).
  net::awaitable<std::optional<Input>> next_input_in_time() {
    // Before a stop there is no time limit: a pi that says nothing is simply idle.
    if (!m_state.shutting_down) {
      co_return co_await next_input(m_commands, *m_child.output, false);
    }
    // Named first: g++ 12 may destroy temporaries of a co_await twice.
    auto input = next_input(m_commands, *m_child.output, true);
    // The expiry is a fixed moment set in `stop`, not a fresh wait for each input. If a message
    // comes 2 s after the stop, the next wait lasts 1 s at most.
    auto timer = m_grace.async_wait(net::use_awaitable);
    // Whichever finishes first cancels the other, so no read is left behind when the timer wins.
    auto either = std::move(input) || std::move(timer);
    auto raced = co_await std::move(either);
    // Index 0 is the input and 1 the timer, by their order in the race above.
    if (raced.index() != 0) {
      co_return std::nullopt;
    }
    co_return std::move(std::get<0>(raced));
  }

  // Sends one numbered request; `prompt` is null for an abort. A failed write is told to the owner
  // here, because otherwise the message would vanish without a word.
  net::awaitable<void> turn(std::string_view type, const Prompt* prompt,
                            std::string_view streaming = {}) {
    const json::Value sent = turn_request(++m_state.next_id, type, prompt, streaming);
    auto written = co_await m_child_write(sent);
    if (!written.ok()) {
      m_events.send(notice(*m_state.clock, fmt::format("pi: could not send {}: {}", type,
                                                       written.error().one_line())));
    }
  }

  // A message for the running turn. A "steer" or "follow_up" that reaches pi
  // after its run settled waits in pi's queue for a run that never comes;
  // a prompt with a streaming behaviour joins a running run and starts one
  // otherwise. While the turn is held open for the daemon's compaction pi
  // runs nothing, so the message waits here until that turn has ended.
  net::awaitable<void> joining_turn(std::string_view streaming, Prompt prompt) {
    // Anything but `Idle` means that the daemon's compaction has the turn. The held message goes
    // out from `release_held`, after a later message from pi has brought the state back to `Idle`.
    if (!std::holds_alternative<compaction::Idle>(m_state.compaction)) {
      m_held.emplace_back(streaming, std::move(prompt));
      co_return;
    }
    co_await join(streaming, prompt);
  }

  // Sent as a "prompt" with a streaming behaviour, not as pi's own steer or follow-up request, for
  // the reason given above `joining_turn`.
  net::awaitable<void> join(std::string_view streaming, const Prompt& prompt) {
    // Foretells the id `turn` is about to use: with `next_id` at 6 this notes "zav-7", and the
    // increment in `turn` makes it 7. Nothing may take a number in between.
    m_state.joining.push_back(fmt::format("zav-{}", m_state.next_id + 1));
    co_await turn("prompt", &prompt, streaming);
  }

  net::awaitable<void> release_held() {
    // Oldest first, and the state is looked at again before each one, since every send suspends.
    while (!m_held.empty() && std::holds_alternative<compaction::Idle>(m_state.compaction)) {
      // Moved out before the pop, which destroys the queue's own copy.
      auto [streaming, prompt] = std::move(m_held.front());
      m_held.pop_front();
      co_await join(streaming, prompt);
    }
  }

  net::awaitable<void> slash(std::string_view name, std::string_view args) {
    CommandOutcome outcome = run_slash_command(*m_state.clock, name, args);
    send_all(std::move(outcome.events));
    if (outcome.request) {
      (void)co_await m_child_write(*outcome.request);
    }
  }

  // Everything the owner sends passes here. Prompts, steers, follow-ups and interrupts take a turn
  // number; model switches and slash commands go by fixed ids, and answers by their question.
  net::awaitable<void> command(DriverCommand& command) {
    if (auto* c = std::get_if<command::Prompt>(&command)) {
      co_await turn("prompt", &c->prompt);
    } else if (auto* steer = std::get_if<command::Steer>(&command)) {
      co_await joining_turn(k_steer, std::move(steer->prompt));
    } else if (auto* follow_up = std::get_if<command::FollowUp>(&command)) {
      co_await joining_turn(k_follow_up, std::move(follow_up->prompt));
    } else if (std::holds_alternative<command::Interrupt>(command)) {
      co_await turn("abort", nullptr);
    } else if (auto* model = std::get_if<command::SetModel>(&command)) {
      // Takes the same path as a typed /model, so a malformed name gives the same notice.
      co_await slash("model", model->model);
    } else if (auto* slash_command = std::get_if<command::SlashCommand>(&command)) {
      co_await slash(slash_command->name, slash_command->args);
    } else if (auto* answer = std::get_if<command::Answer>(&command)) {
      const auto reply = ui_response(answer->question_id, answer->value, answer->confirmed,
                                     answer->cancelled.value_or(false));
      if (reply) {
        (void)co_await m_child_write(*reply);
      }
    } else {
      // The one kind left asks the driver to stop. The loop goes on reading until pi's output
      // ends.
      stop();
    }
  }

  CliChild m_child;
  net::steady_timer m_grace;
  CommandReceiver m_commands;
  EventSender m_events;
  PiState m_state;
  // Messages for the turn that came while it was held open.
  std::deque<std::pair<std::string_view, Prompt>> m_held;
};

}  // namespace

// A new session with model "a/b" and effort "high" gives --mode rpc --model a/b --thinking high. A
// continued session gets none of the model, effort or instructions; the `mcp` arguments are added
// in both cases.
std::vector<std::string> arguments(const DriverOptions& options) {
  std::vector<std::string> args = {"--mode", "rpc"};
  if (options.session) {
    args.emplace_back("--session");
    const auto& path = options.session->path;
    // The session's file is preferred to its id; an empty path counts as absent.
    args.push_back(path && !path->empty() ? *path : options.session->session_id);
  } else {
    if (options.model) {
      args.emplace_back("--model");
      args.push_back(*options.model);
    }
    if (options.effort && std::find(k_thinking_levels.begin(), k_thinking_levels.end(),
                                    *options.effort) != k_thinking_levels.end()) {
      args.emplace_back("--thinking");
      args.push_back(*options.effort);
    }
    // Instructions of nothing but white space are dropped, yet others are passed on untrimmed.
    if (options.instructions && !zav_core::utf8::trim(*options.instructions).empty()) {
      args.emplace_back("--append-system-prompt");
      args.push_back(*options.instructions);
    }
  }
  if (options.mcp) {
    // Read-only tools and the coordinator's own.
    args.insert(args.end(), {"-a", "--tools", "read,grep,find,ls,mcp__zav__*"});
  }
  return args;
}

// The token travels in the child's environment, not its arguments. The variable's name must match
// the one in the header `mcp_config` writes.
std::vector<std::pair<std::string, std::string>> child_env(const std::optional<McpEndpoint>& mcp) {
  if (!mcp) {
    return {};
  }
  return {{"ZAV_MCP_TOKEN", mcp->token}};
}

json::Value mcp_config(std::string_view url) {
  json::Value server = json::Value::object();
  server["description"] = "ZAV: the owner's agents, threads, projects and dev servers";
  server["exposure"] = "direct";
  // pi expands the variable itself, so the key stays out of the file.
  server["headers"] = json::Value::object({{"Authorization", "Bearer ${ZAV_MCP_TOKEN}"}});
  server["timeout"] = 900;
  server["url"] = url;
  json::Value servers = json::Value::object();
  servers["zav"] = std::move(server);
  json::Value out = json::Value::object();
  out["mcpServers"] = std::move(servers);
  return out;
}

// The checks that can fail come first: with an error returned, no runner has been launched and no
// queue made.
Result<DriverHandle> start(DriverOptions options) {
  if (!options.executor) {
    return Error("pi: the driver was given no executor to run on");
  }
  const auto environment =
      options.environment ? options.environment : zav_core::process_environment();
  auto child = spawn_cli(options.executor, *environment, "pi", arguments(options), options.cwd,
                         child_env(options.mcp));
  if (!child.ok()) {
    return std::move(child).error();
  }
  auto [command_tx, command_rx] = runtime::make_queue<DriverCommand>();
  auto [event_tx, event_rx] = runtime::make_queue<DriverEvent>();
  PiState state;
  // Moves the setting out of `options`, which must not be read for it afterwards. The limit is
  // worked out on each call, not once here.
  state.threshold = [compact = std::move(options.compact)] { return compact_limit(compact); };
  // Without a clock in the options the state keeps the one it was made with.
  if (options.clock) {
    state.clock = options.clock;
  }
  DriverHandle handle;
  // Read now, since the child is moved into the runner below.
  handle.pid = child->pid;
  handle.commands = std::move(command_tx);
  handle.can_steer = true;
  handle.can_follow_up = true;
  handle.echoes_prompt = true;
  handle.events = std::make_unique<EventReceiver>(std::move(event_rx));
  // Named first: g++ 12 may destroy a coroutine's by-value temporaries twice.
  auto runner =
      run(std::move(*child), std::move(command_rx), std::move(event_tx), std::move(state));
  // The strand keeps the runner's steps from running at the same time when several threads serve
  // the executor.
  net::co_spawn(net::make_strand(options.executor), std::move(runner),
                runtime::log_failure("zavd::drivers", "the pi runner failed"));
  return handle;
}

net::awaitable<void> run(CliChild child, CommandReceiver commands, EventSender events,
                         PiState state) {
  // Built outside the `try`, so it is still there for `fail` after an exception has left `serve`.
  Runner runner(co_await net::this_coro::executor, std::move(child), std::move(commands),
                std::move(events), std::move(state));
  std::string failure;
  try {
    co_await runner.serve();
    // `serve` has already sent `Exited`; going on would send a second one.
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Nothing escapes a driver: the pump still hears why it ended, and the
  // child goes with the runner.
  runner.fail(failure);
}

// Gives either a request for pi or a notice for the owner, never both. For most commands an empty
// argument asks and a given one sets: "/name" reads the state, "/name Login" renames the session.
CommandOutcome run_slash_command(const zav_core::Clock& clock, std::string_view name,
                                 std::string_view raw_args) {
  // Trimmed once here, so an argument of spaces counts as none in all the branches below.
  const std::string args(zav_core::utf8::trim(raw_args));
  CommandOutcome out;
  auto with = [&](std::string_view suffix, std::string_view type, std::string_view key) {
    json::Value sent = command_request(suffix, type);
    sent[std::string(key)] = args;
    out.request = std::move(sent);
  };
  if (name == "session") {
    out.request = command_request("session", "get_session_stats");
  } else if (name == "name") {
    if (args.empty()) {
      out.request = command_request("name-get", "get_state");
    } else {
      with("name", "set_session_name", "name");
    }
  } else if (name == "model") {
    if (args.empty()) {
      out.request = command_request("models", "get_available_models");
    } else if (auto sent = set_model(args, k_model_request)) {
      out.request = std::move(sent);
    } else {
      out.events.push_back(notice(
          clock,
          fmt::format("/model takes provider/model, like anthropic/claude-sonnet-5-5 (got {})",
                      args)));
    }
  } else if (name == "thinking") {
    if (args.empty()) {
      out.request = command_request("levels", "get_available_thinking_levels");
    } else {
      with("thinking", "set_thinking_level", "level");
    }
  } else if (name == "export") {
    if (args.empty()) {
      out.request = command_request("export", "export_html");
    } else {
      with("export", "export_html", "outputPath");
    }
  } else if (name == "compact") {
    if (args.empty()) {
      out.request = command_request("compact", "compact");
    } else {
      with("compact", "compact", "customInstructions");
    }
  } else {
    // Names not handled above are not passed on to pi; the owner gets a notice instead.
    out.events.push_back(
        notice(clock, fmt::format("/{} doesn't run in chat; ZAV opens it in a terminal", name)));
  }
  return out;
}

std::optional<json::Value> set_model(std::string_view text, std::string_view id) {
  const std::string_view trimmed = zav_core::utf8::trim(text);
  // The first slash divides, so a model id may hold more of them: "a/b/c" gives provider "a" and
  // model "b/c". "b", "/b" and "a/" give none.
  const size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == trimmed.size()) {
    return std::nullopt;
  }
  json::Value out = request(id, "set_model");
  out["provider"] = trimmed.substr(0, slash);
  out["modelId"] = trimmed.substr(slash + 1);
  return out;
}

std::optional<json::Value> ui_response(std::string_view question_id,
                                       const std::optional<std::string>& value,
                                       std::optional<bool> confirmed, bool cancelled) {
  // Ids starting with "zav:" are the daemon's own questions, not pi's. Their answers become
  // ordinary commands, and a cancelled one sends nothing, as pi is not waiting.
  if (question_id == "zav:thinking") {
    if (!value || cancelled) {
      return std::nullopt;
    }
    json::Value out = request("zav-cmd-thinking", "set_thinking_level");
    out["level"] = *value;
    return out;
  }
  if (question_id == "zav:model") {
    if (!value || cancelled) {
      return std::nullopt;
    }
    // May still give none, when the chosen text is not provider/model.
    return set_model(*value, k_model_request);
  }
  json::Value out = request(question_id, "extension_ui_response");
  // For pi's own questions something is always sent. A cancel wins over a confirmation, and that
  // over a value; an answer with none of them counts as a cancel. A `confirmed` of false is a real
  // answer and goes out as such.
  if (cancelled) {
    out["cancelled"] = true;
  } else if (confirmed) {
    out["confirmed"] = *confirmed;
  } else if (!value) {
    out["cancelled"] = true;
  } else {
    out["value"] = *value;
  }
  return out;
}

json::Value image_block(std::string_view mime, std::string_view data) {
  json::Value out = json::Value::object();
  out["type"] = "image";
  out["data"] = data;
  out["mimeType"] = mime;
  return out;
}

// Id 7, "prompt" and "steer" give id "zav-7", type "prompt" and "streamingBehavior" "steer", with
// the text in "message".
json::Value turn_request(uint64_t id, std::string_view type, const Prompt* prompt,
                         std::string_view streaming) {
  json::Value out = request(fmt::format("zav-{}", id), type);
  // An abort ends here with just its id and type.
  if (prompt == nullptr) {
    return out;
  }
  out["message"] = prompt->text;
  if (!streaming.empty()) {
    out["streamingBehavior"] = streaming;
  }
  json::Value images = json::Value::array();
  for (const auto& path : prompt->images) {
    // An image that cannot be read in is left out, and the rest of the prompt still goes.
    if (auto image = attachments::inline_image(path)) {
      images.push_back(image_block(image->mime, image->data));
    }
  }
  // The member is sent only when at least one image was read in.
  if (!images.empty()) {
    out["images"] = std::move(images);
  }
  return out;
}

}  // namespace zavd::drivers::pi
