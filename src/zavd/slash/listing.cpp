/*
 * Builds the slash command list of one harness from up to two sources, the built-in table and what
 * the harness reported, and sorts it by name. For pi, `list` goes through a cache keyed by folder
 * and on a miss runs a short-lived child: one JSON request is written, its output is read until
 * the matching reply or a timeout, and the child is stopped. For claude and hermes it only reads
 * what the commands cache already holds. A failed probe is logged and leaves the other entries in
 * place.
 */
#include "zavd/slash/listing.hpp"

#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"
#include "zav_store/store.hpp"
#include "zavd/commands/builtin.hpp"
#include "zavd/commands/commands_cache.hpp"
#include "zavd/commands/reported.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zavd::slash {

namespace {

namespace net = boost::asio;
namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
namespace log = zav_core::log;
using namespace net::experimental::awaitable_operators;
using zav_core::Error;
using zav_core::Result;

constexpr std::string_view k_target = "zavd::commands";

// pi's list for the folder: from the cache while fresh, else asked anew; a
// failure is logged and gives nothing, and is not remembered.
net::awaitable<std::vector<SlashCommand>> pi_list(state::AppState& state,
                                                  const std::optional<types::Agent>& agent,
                                                  std::chrono::milliseconds limit) {
  const std::string folder = probe_folder(agent ? agent->cwd : std::nullopt, state.environment());
  // Keyed by the folder after the fallback, so all agents without a usable folder share the entry
  // of the home directory.
  const std::string key = fmt::format("pi:{}", folder);
  if (auto cached = state.commands().probed(key, state.clock().monotonic())) {
    co_return std::move(*cached);
  }
  const auto executor = co_await net::this_coro::executor;
  auto asked = co_await ask_pi(executor, state.environment(), folder, limit);
  if (!asked.ok()) {
    log::warn(k_target, fmt::format("pi commands: {}", asked.error().one_line()));
    co_return std::vector<SlashCommand>();
  }
  // The time is read again here, so the entry's age counts from the answer and not from before the
  // probe.
  state.commands().store_probed(key, state.clock().monotonic(), *asked);
  co_return std::move(asked).value();
}

}  // namespace

std::string probe_folder(const std::optional<std::string>& agent_cwd,
                         const zav_core::Environment& env) {
  if (agent_cwd) {
    const std::filesystem::path folder = zav_import::util::expand_home(*agent_cwd, env);
    std::error_code ec;
    // With the error_code overload a folder that cannot be examined counts as no directory instead
    // of throwing.
    if (std::filesystem::is_directory(folder, ec)) {
      return folder.string();
    }
  }
  return zav_core::paths::home_dir(env).string();
}

net::awaitable<std::optional<json::Value>> read_reply(drivers::OutputLines& lines) {
  while (true) {
    auto line = co_await drivers::next_json_line(lines);
    if (!line) {
      co_return std::nullopt;
    }
    if (line->is_object()) {
      const auto id = line->find("id");
      // The id must be a string equal to ours; events without an id and replies with another one
      // are passed over, and reading goes on.
      if (id != line->end() && id->is_string() && *id == k_request_id) {
        co_return std::move(*line);
      }
    }
  }
}

net::awaitable<Result<std::vector<SlashCommand>>> ask_pi(const net::any_io_executor& executor,
                                                         const zav_core::Environment& env,
                                                         const std::string& folder,
                                                         std::chrono::milliseconds limit) {
  auto started =
      drivers::spawn_cli(executor, env, "pi", {"--mode", "rpc", "--no-session"}, folder, {});
  if (!started.ok()) {
    co_return std::move(started).error();
  }
  drivers::CliChild child = std::move(started).value();
  const json::Value request = {{"id", k_request_id}, {"type", "get_commands"}};
  auto written = co_await drivers::write_json_line(child, request);
  if (!written.ok()) {
    // Dropping the child kills its group at once.
    co_return std::move(written).error();
  }
  net::steady_timer timer(executor, limit);
  // Named first: g++ 12 may destroy temporaries of a co_await twice.
  auto reply_wait = read_reply(*child.output);
  auto timer_wait = timer.async_wait(net::use_awaitable);
  // The first to finish wins and the other is cancelled. Index 0 is the reader, index 1 the timer.
  auto either = std::move(reply_wait) || std::move(timer_wait);
  auto raced = co_await std::move(either);
  // Done before the outcome is looked at, so pi is stopped after a reply, a timeout and an early
  // end alike. The reply is already held in `raced` and does not need the child.
  co_await drivers::stop_child(child);

  std::optional<json::Value> reply;
  // The reader can also win with nothing, when pi's output ended. That and the timeout both leave
  // `reply` empty and share one error.
  if (raced.index() == 0) {
    reply = std::move(std::get<0>(raced));
  }
  if (!reply) {
    co_return Error("pi didn't list its commands");
  }
  const auto success = reply->find("success");
  // Only the JSON value true counts; a missing field or the text "true" leads to the error below.
  if (success != reply->end() && *success == json::Value(true)) {
    const auto data = reply->find("data");
    // A success without "data" is passed on as a default JSON value, not reported as an error
    // here.
    co_return commands::from_get_commands(data == reply->end() ? json::Value() : *data);
  }
  const auto error = reply->find("error");
  co_return Error(
      fmt::format("pi get_commands: {}", error == reply->end() ? "null" : error->dump()));
}

net::awaitable<Result<std::vector<SlashCommand>>> list(
    std::shared_ptr<state::AppState> state, zav_protocol::params::CommandsListParams params,
    std::chrono::milliseconds probe_limit) {
  std::optional<types::Agent> agent;
  if (params.agent_id) {
    auto lookup = [id = *params.agent_id](zav_core::store::Store& store) {
      return store.get_agent(id);
    };
    auto loaded = co_await state->with_store(std::move(lookup));
    if (!loaded.ok()) {
      co_return std::move(loaded).error();
    }
    // Still empty for an unknown id. pi is then asked in the home directory, and hermes falls back
    // to the profile "default".
    agent = std::move(*loaded);
  }

  std::vector<SlashCommand> out;
  switch (params.harness) {
    case types::Harness::pi: {
      auto own = co_await pi_list(*state, agent, probe_limit);
      // `own` is empty when the probe failed, so the built-in commands are still offered.
      out = commands::merge(commands::builtin_list(params.harness), own);
      break;
    }
    case types::Harness::hermes: {
      const std::string profile =
          agent && agent->harness_profile ? *agent->harness_profile : "default";
      // `out` is still empty at this point, so a profile with nothing cached gives an empty list;
      // hermes gets no built-in entries. A profile "work" is looked up as "hermes:work".
      out = state->commands().get(fmt::format("hermes:{}", profile)).value_or(out);
      break;
    }
    case types::Harness::claude:
      // With nothing cached, the empty `out` stands in and the built-in table remains.
      out = commands::merge(commands::builtin_list(params.harness),
                            state->commands().get("claude").value_or(out));
      break;
    case types::Harness::codex:
      out = commands::builtin_list(params.harness);
      break;
    // Listed one by one without a default, so a compiler can point out a harness added later.
    // These give an empty list.
    case types::Harness::gemini:
    case types::Harness::cursor:
    case types::Harness::antigravity:
    case types::Harness::shell:
      break;
  }
  // Stable, so entries of the same name keep the order the merge gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SlashCommand& a, const SlashCommand& b) { return a.name < b.name; });
  co_return out;
}

}  // namespace zavd::slash
