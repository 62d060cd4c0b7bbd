// terminals.*: opening shell, resume and command terminals, and the
// registry's operations. The open method lives here rather than in the
// terminals module because it asks the live sessions who holds a thread,
// and the live sessions' takeover builds on the terminals.

#include "protocol/params.hpp"
#include "zav_core/paths.hpp"
#include "zav_store/projects.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"
#include "zavd/terminals/terminals.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
namespace rpc_codes = zav_protocol::rpc;
using zav_core::Error;
using zav_core::Result;

// What the system cannot take as it is: a NUL would cut a program, argument,
// variable or folder short, and a variable named "" or with "=" in its name
// would set another variable or none. Checked for every kind, before anything
// else is looked at; the message names the field.
std::optional<Error> unusable(const params::TerminalOpenParams& open) {
  const auto refuse = [](const std::string& field, std::string_view what) {
    return Error::invalid(fmt::format("{} {}", field, what));
  };
  const auto has_nul = [](std::string_view text) { return text.find('\0') != text.npos; };
  constexpr std::string_view k_nul = "holds a NUL byte";
  if (open.cwd && has_nul(*open.cwd)) {
    return refuse("cwd", k_nul);
  }
  if (!open.spec) {
    return std::nullopt;
  }
  const types::SpawnSpec& spec = *open.spec;
  if (spec.program.empty()) {
    return refuse("spec.program", "is empty");
  }
  if (has_nul(spec.program)) {
    return refuse("spec.program", k_nul);
  }
  for (size_t i = 0; i < spec.args.size(); ++i) {
    if (has_nul(spec.args[i])) {
      return refuse(fmt::format("spec.args[{}]", i), k_nul);
    }
  }
  if (spec.cwd && has_nul(*spec.cwd)) {
    return refuse("spec.cwd", k_nul);
  }
  for (size_t i = 0; i < spec.env.size(); ++i) {
    const auto& [name, value] = spec.env[i];
    const std::string field = fmt::format("spec.env[{}]", i);
    if (name.empty()) {
      return refuse(field, "has an empty name");
    }
    if (name.find('=') != std::string::npos) {
      return refuse(field, "has \"=\" in its name");
    }
    if (has_nul(name)) {
      return refuse(field, "has a NUL byte in its name");
    }
    if (has_nul(value)) {
      return refuse(field, "has a NUL byte in its value");
    }
  }
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The request of a shell: the asked folder, else the thread's, else home;
// a folder that is not a directory falls back to home, not to the thread's.
terminals::TerminalRequest shell_request(const state::AppState& state,
                                         const params::TerminalOpenParams& open,
                                         const std::optional<types::Thread>& thread) {
  std::optional<std::string> candidate = open.cwd;
  if (!candidate && thread) {
    candidate = thread->cwd;
  }
  std::string folder =
      candidate && is_directory(*candidate)
          ? *candidate
          : zav_core::paths::display(zav_core::paths::home_dir(state.environment()));
  const std::string shell = terminals::user_shell(state.environment());
  terminals::TerminalRequest request;
  request.title = fmt::format("Shell · {}", zav_core::store::project_name(folder));
  request.spec.program = shell;
  request.spec.args = {"-l"};
  request.spec.cwd = folder;
  request.spec.display = fmt::format("{} -l", shell);
  request.thread_id = open.thread_id;
  request.cols = open.cols;
  request.rows = open.rows;
  request.kind = types::TerminalKind::shell;
  return request;
}

net::awaitable<Result<types::TerminalInfo>> open_terminal(State state,
                                                          params::TerminalOpenParams open) {
  std::optional<types::Thread> thread;
  if (open.thread_id) {
    auto lookup = [id = *open.thread_id](zav_core::store::Store& store) {
      return store.get_thread(id);
    };
    auto loaded = co_await state->with_store(std::move(lookup));
    if (!loaded.ok()) {
      co_return loaded.error().as_failure();
    }
    if (!*loaded) {
      co_return Error::not_found(fmt::format("no thread {}", *open.thread_id));
    }
    thread = std::move(**loaded);
  }

  terminals::TerminalRequest request;
  switch (open.kind) {
    case types::TerminalKind::shell:
      request = shell_request(*state, open, thread);
      break;
    case types::TerminalKind::resume: {
      if (!thread) {
        co_return Error::invalid("resume needs threadId");
      }
      if (state->live().owner(thread->id) != types::LiveOwner::none) {
        co_return Error::busy(
            "ZAV already holds this session; use takeover from the thread instead");
      }
      // Named: g++ 12 may destroy temporaries of a co_await expression twice.
      auto checking = live::check_open_elsewhere(state, *thread, open.force.value_or(false));
      if (auto refused = co_await std::move(checking)) {
        co_return std::move(*refused);
      }
      ZAV_CO_TRY_ASSIGN(request, terminals::resume_request(*thread, open.cols, open.rows));
      break;
    }
    case types::TerminalKind::command:
      if (!open.spec) {
        co_return Error::invalid("command needs spec");
      }
      request.title = open.spec->display;
      request.spec = std::move(*open.spec);
      request.thread_id = open.thread_id;
      request.cols = open.cols;
      request.rows = open.rows;
      request.kind = types::TerminalKind::command;
      break;
  }

  auto job = [state, request = std::move(request)]() mutable {
    return state->terminals().spawn(std::move(request));
  };
  // A job that dies is a failure of kind failure; the spawn's refusals keep
  // their kinds.
  co_return co_await state->blocking().run(std::move(job));
}

// The rows read their params as the adapter does, but answer with the codes
// the terminal operations chose.
template <typename P, typename F>
Reply with_params(const zav_protocol::json::Value& value, F run) {
  auto read = read_params<P>(value, Absent::refused);
  if (!read.ok()) {
    return invalid_params(read.error());
  }
  return run(*read);
}

net::awaitable<Reply> terminals_open(State state, std::string_view,
                                     zav_protocol::json::Value value) {
  auto read = read_params<params::TerminalOpenParams>(value, Absent::refused);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  params::TerminalOpenParams open = std::move(read).value();
  if (auto refused = unusable(open)) {
    co_return error_reply(*refused);
  }
  auto outcome = co_await open_terminal(std::move(state), std::move(open));
  co_return reply_of(outcome);
}

net::awaitable<Reply> terminals_list(State state, std::string_view, zav_protocol::json::Value) {
  co_return types::value_of(state->terminals().list());
}

net::awaitable<Reply> terminals_attach(State state, std::string_view,
                                       zav_protocol::json::Value value) {
  co_return with_params<params::TerminalIdParams>(value, [&](const params::TerminalIdParams& p) {
    return reply_of(state->terminals().attach(p.terminal_id));
  });
}

// What the terminal takes at once is written here; only a rest that has to
// wait for the program to read (up to the terminal's input limit) moves to
// the blocking pool, as no I/O thread may wait. A keystroke thus reaches its
// terminal without a hop through the pool.
net::awaitable<Reply> terminals_write(State state, std::string_view,
                                      zav_protocol::json::Value value) {
  std::optional<terminals::Terminals::Rest> rest;
  Reply now = with_params<params::TerminalWriteParams>(
      value, [&](const params::TerminalWriteParams& p) -> Reply {
        auto written = state->terminals().write_now(p.terminal_id, p.data);
        if (!written.ok()) {
          return error_reply(written.error());
        }
        rest = std::move(written).value();
        return reply_of(Result<std::nullptr_t>(nullptr));
      });
  if (!rest) {
    co_return now;
  }
  auto job = [state, rest = std::move(*rest)] {
    return reply_of(state->terminals().write_rest(rest));
  };
  auto written = co_await state->blocking().run(std::move(job));
  if (!written.ok()) {
    co_return zav_protocol::rpc::RpcError{zav_protocol::rpc::k_internal_error,
                                          written.error().one_line(), std::nullopt};
  }
  co_return std::move(*written);
}

net::awaitable<Reply> terminals_resize(State state, std::string_view,
                                       zav_protocol::json::Value value) {
  co_return with_params<params::TerminalResizeParams>(
      value, [&](const params::TerminalResizeParams& p) {
        return reply_of(state->terminals().resize(p.terminal_id, p.cols, p.rows));
      });
}

net::awaitable<Reply> terminals_kill(State state, std::string_view,
                                     zav_protocol::json::Value value) {
  auto executor = co_await net::this_coro::executor;
  co_return with_params<params::TerminalIdParams>(value, [&](const params::TerminalIdParams& p) {
    return reply_of(state->terminals().kill(p.terminal_id, executor));
  });
}

}  // namespace

std::vector<Row> terminal_rows() {
  return {
      {"terminals.open", &terminals_open},     {"terminals.list", &terminals_list},
      {"terminals.attach", &terminals_attach}, {"terminals.write", &terminals_write},
      {"terminals.resize", &terminals_resize}, {"terminals.kill", &terminals_kill},
  };
}

}  // namespace zavd::rpc
