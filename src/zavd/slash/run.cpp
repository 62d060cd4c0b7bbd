/*
 * Runs a slash command by typing it into a terminal, as a person would. `run` checks the text and
 * then picks one of three ways: a sign-in program for "/login" where the harness has one, the
 * thread's session taken over into a terminal, or a new terminal with the agent's harness. In the
 * last two the typing is a separate coroutine that outlives the call, so `run` answers with the
 * terminal before the text has been entered. That coroutine watches the terminal's activity
 * counter to tell when the program is ready for input.
 */
#include "zavd/slash/run.hpp"

#include "protocol/rpc.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zav_store/store.hpp"
#include "zavd/live/takeover.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/sleep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace zavd::slash {

namespace {

namespace net = boost::asio;
namespace types = zav_protocol::types;
namespace codes = zav_protocol::rpc;
using types::Harness;
using types::TerminalInfo;
using zav_core::Error;
using zav_core::Result;

// The folder as text when it exists, "~" expanded; none otherwise.
std::optional<std::string> existing_folder(const std::optional<std::string>& cwd,
                                           const zav_core::Environment& env) {
  if (!cwd) {
    return std::nullopt;
  }
  const std::filesystem::path folder = zav_import::util::expand_home(*cwd, env);
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable path is treated like a missing
  // folder.
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::nullopt;
  }
  return zav_core::paths::display(folder);
}

SpawnSpec spec(std::string program, std::vector<std::string> args, std::optional<std::string> cwd) {
  SpawnSpec out;
  // `display` must be built before `program` and `args` are moved away. It is plain text without
  // quoting, such as "codex login"; the program and its arguments stay separate in the spec.
  out.display = program;
  for (const auto& arg : args) {
    out.display += " " + arg;
  }
  out.program = std::move(program);
  out.args = std::move(args);
  out.cwd = std::move(cwd);
  return out;
}

// The target's harness and folder: the thread's, else the agent's; none
// when neither id names one.
struct Target {
  Harness harness;
  std::optional<std::string> cwd;
};

net::awaitable<Result<std::optional<Target>>> find_target(
    state::AppState& state, const zav_protocol::params::CommandsRunParams& params) {
  // A thread id takes precedence over an agent id. If that thread does not exist, the result is
  // none, even when the agent id would name one.
  if (params.thread_id) {
    auto lookup = [id = *params.thread_id](zav_core::store::Store& store) {
      return store.get_thread(id);
    };
    auto thread = co_await state.with_store(std::move(lookup));
    if (!thread.ok()) {
      co_return std::move(thread).error();
    }
    if (!*thread) {
      co_return std::optional<Target>();
    }
    co_return std::optional<Target>(Target{(*thread)->harness, (*thread)->cwd});
  }
  if (params.agent_id) {
    auto lookup = [id = *params.agent_id](zav_core::store::Store& store) {
      return store.get_agent(id);
    };
    auto agent = co_await state.with_store(std::move(lookup));
    if (!agent.ok()) {
      co_return std::move(agent).error();
    }
    if (!*agent) {
      co_return std::optional<Target>();
    }
    co_return std::optional<Target>(Target{(*agent)->harness, (*agent)->cwd});
  }
  co_return std::optional<Target>();
}

net::awaitable<Result<TerminalInfo>> spawn(state::AppState& state, std::string title,
                                           SpawnSpec command, uint16_t cols, uint16_t rows) {
  terminals::TerminalRequest request;
  request.title = std::move(title);
  request.spec = std::move(command);
  request.cols = cols;
  request.rows = rows;
  request.kind = types::TerminalKind::command;
  terminals::Terminals& registry = state.terminals();
  // The job holds the registry by reference, so the state must live until the await below ends. It
  // is mutable because the request is moved out when it runs.
  auto job = [&registry, request = std::move(request)]() mutable {
    return registry.spawn(std::move(request));
  };
  co_return co_await state.blocking().run(std::move(job));
}

}  // namespace

// Trims first, so " /help \n" gives "/help", while a lone "/" is refused as too short. Control
// characters inside the text are refused because it will be typed as keystrokes: a line break in
// the middle could submit it half written. Tab is the exception.
Result<std::string> checked_text(std::string_view text) {
  const std::string_view trimmed = zav_core::utf8::trim(text);
  bool controls = false;
  for (const char c : trimmed) {
    // Where char is signed, bytes of non-ASCII characters are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    controls = controls || (byte < 0x20 && byte != '\t') || byte == 0x7f;
  }
  // The size is tested first, so `front` is never called on empty text.
  if (trimmed.size() < 2 || trimmed.front() != '/' || controls) {
    return Error::invalid(std::string(k_not_a_command));
  }
  return std::string(trimmed);
}

std::optional<SpawnSpec> login_spec(Harness harness, const std::optional<std::string>& cwd,
                                    const zav_core::Environment& env) {
  switch (harness) {
    case Harness::claude:
      return spec("claude", {"auth", "login"}, existing_folder(cwd, env));
    case Harness::codex:
      return spec("codex", {"login"}, existing_folder(cwd, env));
    // None is no error: `run` then treats "/login" like any other command.
    default:
      return std::nullopt;
  }
}

Result<SpawnSpec> harness_cli(const types::Agent& agent, const zav_core::Environment& env) {
  // Looked up once for all the cases below; only one of them runs, so each may move it.
  std::optional<std::string> folder = existing_folder(agent.cwd, env);
  switch (agent.harness) {
    case Harness::pi:
      return spec("pi", {}, std::move(folder));
    case Harness::hermes: {
      const auto& profile = agent.harness_profile;
      // A missing, empty or "default" profile starts hermes without `-p`.
      if (!profile || profile->empty() || *profile == "default") {
        return spec("hermes", {}, std::move(folder));
      }
      return spec("hermes", {"-p", *profile}, std::move(folder));
    }
    case Harness::claude:
      return spec("claude", {}, std::move(folder));
    case Harness::codex:
      return spec("codex", {}, std::move(folder));
    case Harness::gemini:
      return spec("gemini", {}, std::move(folder));
    case Harness::cursor:
      return spec("cursor-agent", {}, std::move(folder));
    case Harness::antigravity:
      return spec("agy", {}, std::move(folder));
    case Harness::shell:
      break;
  }
  return Error::invalid("a shell has no slash commands");
}

// Polls the activity counter every 100 ms until output has appeared and then paused. With a quiet
// time of 300 ms and a minimum of 1000 ms, output last seen at 400 ms settles at about 1000 ms,
// and output last seen at 900 ms at about 1200 ms. False means that the terminal has no activity
// to report, and the caller gives up.
net::awaitable<bool> wait_settled(const terminals::Terminals& terminals,
                                  const zav_core::Clock& clock, const std::string& id,
                                  Settle settle) {
  const auto start = clock.monotonic();
  // The baseline: output from before this call does not count as a sign of readiness.
  const auto first = terminals.activity(id);
  if (!first) {
    co_return false;
  }
  uint64_t last = *first;
  auto changed_at = start;
  while (true) {
    co_await runtime::sleep_for(clock, std::chrono::milliseconds(100));
    const auto seq = terminals.activity(id);
    if (!seq) {
      co_return false;
    }
    const auto now = clock.monotonic();
    // Each change restarts the quiet time. A program that has printed nothing since the baseline
    // is not taken as settled, however long it is silent; only the maximum ends that wait.
    if (*seq != last) {
      last = *seq;
      changed_at = now;
    } else if (*seq > *first && now - changed_at >= settle.quiet && now - start >= settle.minimum) {
      co_return true;
    }
    // Running out of time also gives true, so a program that never pauses, or never prints, still
    // gets its input.
    if (now - start > settle.maximum) {
      co_return true;
    }
  }
}

// Takes its strings and the state by value because it goes on after `run` has returned. Text and
// Enter are sent apart, with a wait between them, so the program can take in the text before it is
// submitted. If the terminal goes away or a write fails, the rest is dropped.
net::awaitable<void> type_into_terminal(std::shared_ptr<state::AppState> state, std::string id,
                                        std::string text, TypingWaits waits) {
  terminals::Terminals& registry = state->terminals();
  if (!co_await wait_settled(registry, state->clock(), id, waits.before_text)) {
    co_return;
  }
  if (!registry.write_bytes(id, text).ok()) {
    co_return;
  }
  if (!co_await wait_settled(registry, state->clock(), id, waits.before_enter)) {
    co_return;
  }
  (void)registry.write_bytes(id, "\r");
}

net::awaitable<Result<TerminalInfo>> run(std::shared_ptr<state::AppState> state,
                                         zav_protocol::params::CommandsRunParams params,
                                         TypingWaits waits) {
  auto checked = checked_text(params.text);
  if (!checked.ok()) {
    co_return Error::invalid(checked.error().one_line());
  }
  std::string text = std::move(checked).value();
  // The words are views into `text`, so `name` may be used only until `text` is moved below.
  // "/login now" gives the name "login"; a slash followed only by a tab cannot occur, since the
  // text was trimmed.
  const auto words = zav_core::utf8::words(std::string_view(text).substr(1));
  const std::string_view name = words.empty() ? std::string_view() : words.front();

  if (name == "login") {
    auto target = co_await find_target(*state, params);
    if (!target.ok()) {
      co_return target.error().as_failure();
    }
    // Without a target, or with a harness that has no sign-in program, control falls through and
    // "/login" is typed like other commands.
    if (*target) {
      if (auto login = login_spec((*target)->harness, (*target)->cwd, state->environment())) {
        std::string title = fmt::format("{} sign-in", login->display);
        // Nothing is typed in this case, and the thread's session is left where it is.
        co_return co_await spawn(*state, std::move(title), std::move(*login), params.cols,
                                 params.rows);
      }
    }
  }

  const auto executor = co_await net::this_coro::executor;
  if (params.thread_id) {
    // The thread's own session moves into a terminal (or is already in
    // one), and the command is typed there.
    auto taken = co_await live::takeover(state, *params.thread_id, params.cols, params.rows, false);
    if (!taken.ok()) {
      // The takeover's own error is returned as it stands, and no typing is started.
      co_return taken;
    }
    // Copied, not moved, because `taken` is still the answer returned below.
    std::string id = taken.value().id;
    // Named: a coroutine's by-value arguments must not be temporaries (g++ 12).
    auto typing = type_into_terminal(state, std::move(id), std::move(text), waits);
    // Detached, so the caller gets the terminal at once. A failure while typing can then only be
    // logged.
    net::co_spawn(executor, std::move(typing),
                  runtime::log_failure("zavd::slash", "typing into the terminal failed"));
    co_return taken;
  }
  // Checked this late because a thread id alone is enough above. A "/login" with neither id finds
  // no target and ends here too.
  if (!params.agent_id) {
    co_return Error::invalid("commands.run needs a threadId or an agentId");
  }
  auto lookup = [id = *params.agent_id](zav_core::store::Store& store) {
    return store.get_agent(id);
  };
  auto agent = co_await state->with_store(std::move(lookup));
  if (!agent.ok()) {
    co_return agent.error().as_failure();
  }
  if (!*agent) {
    co_return Error::not_found(fmt::format("no agent {}", *params.agent_id));
  }
  auto command = harness_cli(**agent, state->environment());
  if (!command.ok()) {
    co_return Error::invalid(command.error().one_line());
  }
  // The command is cut for the title only; the full text is typed. This must come before `text` is
  // moved into the typing coroutine. An agent "builder" given "/compact" yields "builder ·
  // /compact".
  std::string title =
      fmt::format("{} \u00b7 {}", (*agent)->name, zav_import::util::truncate(text, 40));
  auto opened = co_await spawn(*state, std::move(title), std::move(command).value(), params.cols,
                               params.rows);
  // Typing starts only once the terminal exists, since it needs the id from the result.
  if (!opened.ok()) {
    co_return opened;
  }

  std::string id = opened.value().id;
  // Named: a coroutine's by-value arguments must not be temporaries (g++ 12).
  auto typing = type_into_terminal(state, std::move(id), std::move(text), waits);
  net::co_spawn(executor, std::move(typing),
                runtime::log_failure("zavd::slash", "typing into the terminal failed"));
  co_return opened;
}

}  // namespace zavd::slash
