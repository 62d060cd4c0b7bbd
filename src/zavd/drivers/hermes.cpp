/*
 * Runs one hermes child process and translates between its JSON messages and the session's two
 * queues. `start` spawns the child and launches `run`, which then owns the child, the protocol
 * state and the runner's queue ends until it sends `Exited`. Commands are not acted on as they
 * arrive: they wait in `state.held`, and `handle_held` releases them at the top of the loop. The
 * order is fixed: initialize, open the session, apply the start model, then the held commands.
 * Messages from the child go to `handle_message`, except the initialize answer, which opens the
 * session.
 */
#include "zavd/drivers/hermes.hpp"

#include "protocol/json_writer.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/log.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/hermes.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/runtime/failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>

namespace zavd::drivers::hermes {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_core::Error;

namespace {

constexpr std::string_view k_target = "zavd::drivers";

// `run` keeps this alive through a unique_ptr and awaits each helper before going on, so the
// references they take stay valid across suspensions.
struct Runner {
  HermesState state;
  CliChild child;
  CommandReceiver commands;
  EventSender events;
  DriverContext context;
};

// Write failures are ignored: the message is lost and the runner goes on.
net::awaitable<void> write(CliChild& child, const json::Value& message) {
  const auto written = co_await write_json_line(child, message);
  (void)written;
}

// The image blocks of a prompt's attachments; a file that is no readable
// image of a size we send is left out. Reads files: on the blocking pool.
std::vector<json::Value> image_blocks(const std::vector<std::string>& paths) {
  std::vector<json::Value> blocks;
  for (const auto& path : paths) {
    if (auto image = attachments::inline_image(path)) {
      blocks.push_back(
          json::Value{{"type", "image"}, {"mimeType", image->mime}, {"data", image->data}});
    }
  }
  return blocks;
}

// The initialize result: then the session is opened, failed or not.
net::awaitable<void> initialized(Runner& runner, const json::Value& message) {
  HermesState& state = runner.state;
  // Walks down result.agentCapabilities.promptCapabilities.image one key at a time. A missing key
  // or a step that is no object ends in null, which counts as no image support; so does an error
  // answer, which has no "result".
  const json::Value* image = &message;
  for (const char* key : {"result", "agentCapabilities", "promptCapabilities", "image"}) {
    const auto found = image->is_object() ? image->find(key) : image->end();
    image = found != image->end() ? &*found : nullptr;
    if (image == nullptr) {
      break;
    }
  }
  state.images = image != nullptr && image->is_boolean() && image->get<bool>();
  json::Value params{{"cwd", state.cwd}, {"mcpServers", json::Value::array()}};
  std::string_view method = "session/new";
  // Both methods go out under `k_open_id`, so the answer's id does not tell them apart;
  // `pending_open` is set only for a load.
  if (state.resume_id) {
    params["sessionId"] = *state.resume_id;
    state.pending_open = state.resume_id;
    method = "session/load";
  }
  const json::Value open = rpc_message(k_open_id, method, std::move(params));
  co_await write(runner.child, open);
  const auto error = message.find("error");
  // The error is only reported, since the open request has already gone out. The text is compact
  // JSON, so a message keeps its quotes, and an error that is no object shows as null.
  if (error != message.end()) {
    const json::Value text =
        error->is_object() ? error->value("message", json::Value()) : json::Value();
    runner.events.send(
        system_event(fmt::format("Hermes initialize failed: {}", json::to_compact(text))));
  }
}

// The failure hermes recorded for the turn that just ended, if any; read on
// the blocking pool while nothing else is read from hermes.
net::awaitable<void> fetch_failure(Runner& runner) {
  // `session_id` is dereferenced unchecked here; `run` tests it before calling. The job captures
  // copies, so the pool thread touches nothing of the runner's state.
  const HermesState& state = runner.state;
  auto job = [profile = state.profile, session = *state.session_id, since = state.turn_start,
              environment = runner.context.environment] {
    return zav_import::hermes::latest_turn_failure(profile, session, since, *environment);
  };
  auto fetched = co_await runner.context.blocking->run(std::move(job));
  // A failed read counts like no recorded failure: `state.failure` stays as it was.
  if (fetched.ok() && *fetched) {
    runner.state.failure = std::move(**fetched);
  }
}

net::awaitable<void> handle_held(Runner& runner) {
  HermesState& state = runner.state;
  if (!state.model_applied && state.session_id) {
    // `next_held` gives nothing until this flag is set, so it is set even when `set_model` has no
    // message to send. It also makes the start model a single attempt.
    state.model_applied = true;
    if (state.start_model) {
      if (auto switch_model = set_model(state, *state.start_model, false)) {
        co_await write(runner.child, *switch_model);
      }
    }
  }
  while (auto command = next_held(state)) {
    std::vector<json::Value> images;
    // Points into `*command`, which lives to the end of this pass and so outlasts the waits below.
    const Prompt* prompt = prompt_of(*command);
    if (prompt != nullptr && state.images && !prompt->images.empty()) {
      auto job = [paths = prompt->images] { return image_blocks(paths); };
      auto read = co_await runner.context.blocking->run(std::move(job));
      // When the read fails the prompt still goes out, with its text alone.
      if (read.ok()) {
        images = std::move(*read);
      }
    }
    std::vector<DriverEvent> events;
    const auto message = request(state, *command, events, images);
    // Events go before the write, so `TurnStarted` is queued before this coroutine can suspend on
    // the child's pipe.
    for (auto& event : events) {
      runner.events.send(std::move(event));
    }
    if (message) {
      co_await write(runner.child, *message);
    }
  }
}

net::awaitable<void> run(std::unique_ptr<Runner> owned) {
  Runner& runner = *owned;
  HermesState& state = runner.state;
  state.counter = k_first_counter;
  state.held.clear();
  // True from the outset when there is nothing to apply: no start model, or a resumed session,
  // which is not sent the start model.
  state.model_applied = !state.start_model || state.resume_id.has_value();
  const json::Value initialize = rpc_message(
      k_initialize_id, "initialize",
      json::Value{
          {"protocolVersion", 1},
          {"clientCapabilities",
           {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}});
  co_await write(runner.child, initialize);
  while (true) {
    // Once stopping, stdin is closed, so commands still held are left unsent.
    if (!state.stopping) {
      co_await handle_held(runner);
    }
    auto next = co_await next_input(runner.commands, *runner.child.output, state.stopping);
    if (auto* got = std::get_if<input::Command>(&next)) {
      if (std::holds_alternative<command::Shutdown>(got->command)) {
        // Stopping only closes the child's stdin. The loop reads on until the output ends, and
        // that branch alone sends `Exited`.
        state.stopping = true;
        runner.child.stdin_pipe.reset();
      } else {
        state.held.push_back(std::move(got->command));
      }
    } else if (std::holds_alternative<input::CommandsClosed>(next)) {
      state.stopping = true;
      runner.child.stdin_pipe.reset();
    } else if (std::holds_alternative<input::OutputEnded>(next)) {
      co_await stop_child(runner.child);
      std::optional<std::string> reason;
      // A stop that was asked for gives no reason; only a child that ended by itself gets an exit
      // text.
      if (!state.stopping) {
        reason = co_await exit_text(runner.child, "hermes exited ({}): {}");
      }
      runner.events.send(event::Exited{std::move(reason)});
      co_return;
    } else {
      const json::Value& message = std::get<input::Message>(next).value;
      const auto id = response_id(message);
      if (id == k_initialize_id) {
        co_await initialized(runner, message);
        continue;
      }
      // Only the answer to the latest prompt matches: with `prompt_id` 12, an answer to 11 skips
      // the read. The fetch comes first so that `state.failure` is filled when `handle_message`
      // sees the answer.
      if (id && state.in_turn && *id == state.prompt_id && state.session_id) {
        co_await fetch_failure(runner);
      }
      Handled handled = handle_message(state, message);
      if (handled.reply) {
        co_await write(runner.child, *handled.reply);
      }
      for (auto& event : handled.events) {
        runner.events.send(std::move(event));
      }
    }
  }
}

}  // namespace

// A profile carried by the session wins even when it is empty: a session with "" and options with
// "work" give "default", not "work".
std::string profile_of(const DriverOptions& options) {
  std::optional<std::string> profile;
  if (options.session && options.session->profile) {
    profile = options.session->profile;
  } else {
    profile = options.profile;
  }
  return profile && !profile->empty() ? *profile : std::string("default");
}

std::vector<std::string> arguments(const std::string& profile) {
  if (profile == "default") {
    return {"acp"};
  }
  return {"-p", profile, "acp"};
}

// Nothing is released before the session is open and the start model dealt with, nor while a model
// switch is pending. Otherwise commands leave in order, prompts even during a turn.
std::optional<DriverCommand> next_held(HermesState& state) {
  if (!state.session_id || !state.model_applied || state.pending_model || state.held.empty()) {
    return std::nullopt;
  }
  const bool busy = state.in_turn || state.capture.has_value();
  // A model switch at the front waits while a turn or capture runs, but an interrupt directly
  // behind the switches may pass them, or it would wait for the very turn it should cut short.
  // From switch, switch, interrupt, prompt the interrupt is taken and the rest keep their order.
  // With switch, prompt, interrupt nothing is released, since the interrupt must not overtake the
  // prompt.
  if (busy && std::holds_alternative<command::SetModel>(state.held.front())) {
    for (auto it = state.held.begin(); it != state.held.end(); ++it) {
      if (std::holds_alternative<command::SetModel>(*it)) {
        continue;
      }
      if (std::holds_alternative<command::Interrupt>(*it)) {
        DriverCommand interrupt = std::move(*it);
        state.held.erase(it);
        return interrupt;
      }
      break;
    }
    return std::nullopt;
  }
  DriverCommand command = std::move(state.held.front());
  state.held.pop_front();
  return command;
}

std::optional<json::Value> request(HermesState& state, const DriverCommand& command,
                                   std::vector<DriverEvent>& events,
                                   const std::vector<json::Value>& images) {
  if (!state.session_id) {
    return std::nullopt;
  }
  if (const Prompt* prompt = prompt_of(command)) {
    // The new id becomes `prompt_id`, by which `run` knows the answer that ends this turn.
    // `turn_start` bounds the later search for a recorded failure.
    const uint64_t id = ++state.counter;
    state.in_turn = true;
    state.prompt_id = id;
    state.turn_start = zav_core::now_ms();
    events.push_back(event::TurnStarted{});
    json::Value blocks = json::Value::array();
    if (state.images) {
      for (const auto& image : images) {
        blocks.push_back(image);
      }
    }
    blocks.push_back(json::Value{{"type", "text"}, {"text", prompt->text}});
    return rpc_message(
        id, "session/prompt",
        json::Value{{"sessionId", *state.session_id}, {"prompt", std::move(blocks)}});
  }
  if (std::holds_alternative<command::Interrupt>(command)) {
    // Sent without an id, so no answer is expected. `in_turn` is left set: the cancel alone does
    // not end the turn here.
    return rpc_message(std::nullopt, "session/cancel",
                       json::Value{{"sessionId", *state.session_id}});
  }
  if (const auto* switch_model = std::get_if<command::SetModel>(&command)) {
    return set_model(state, switch_model->model, true);
  }
  return std::nullopt;
}

zav_core::Result<DriverHandle> start(DriverOptions options) {
  const DriverContext context = options.context();
  if (!context.executor || !context.environment || context.blocking == nullptr) {
    return Error("hermes: the driver was given no runtime to run in");
  }
  const std::string profile = profile_of(options);
  auto child = spawn_cli(context.executor, *context.environment, "hermes", arguments(profile),
                         options.cwd, {});
  if (!child.ok()) {
    return std::move(child).error();
  }
  auto [command_tx, command_rx] = runtime::make_queue<DriverCommand>();
  auto [event_tx, event_rx] = runtime::make_queue<DriverEvent>();
  DriverHandle handle;
  // The pid must be copied before the child is moved into the runner below.
  handle.pid = child->pid;
  handle.commands = std::move(command_tx);
  handle.events = std::make_unique<EventReceiver>(std::move(event_rx));

  HermesState state;
  state.profile = profile;
  state.cwd = zav_core::utf8::lossy(options.cwd);
  if (options.session) {
    state.resume_id = options.session->session_id;
  }
  state.autonomy = options.autonomy;
  state.start_model = options.model;
  // Keeps the source, not a number, so the limit is looked up at each call.
  state.compact_limit = [source = options.compact] { return compact_limit(source); };
  auto runner = std::make_unique<Runner>(Runner{
      std::move(state), std::move(*child), std::move(command_rx), std::move(event_tx), context});
  // The strand runs the coroutine's steps one at a time on a multi-threaded executor, so the state
  // needs no lock. The handle is returned without waiting for hermes to answer.
  net::co_spawn(net::make_strand(context.executor), run(std::move(runner)),
                runtime::log_failure(k_target, "hermes runner failed"));
  return handle;
}

}  // namespace zavd::drivers::hermes
