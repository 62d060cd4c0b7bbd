/*
 * Publishes the daemon's HTTP port through the `tailscale` command and reports what Tailscale says
 * about it. A request goes through run_tailscale, which moves the blocking child run onto the
 * pool, and the printed text then goes to parse_state, serve_target or login_link. status joins
 * those answers with the port recorded in PhoneState and the store's device list. enable and
 * disable take a status first, decide from it whether to change the serve configuration, and after
 * a change answer with a fresh status. The tailnet host in PhoneState is rewritten by status and
 * by the startup task.
 */
#include "zavd/phone/tailscale.hpp"

#include "platform/browser.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/params.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/process/process.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace zavd::phone {

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::Result;
using zav_protocol::types::PhoneStatus;

constexpr std::string_view k_mac_app_program =
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
// Status JSON of a large tailnet runs to a few hundred kilobytes.
constexpr size_t k_output_limit = size_t{16} << 20;
// The browser opener normally returns at once; one that waits for the
// browser is not waited for longer than this.
constexpr std::chrono::seconds k_opener_limit{10};
// The closing slash ends the host part, so a longer host name that merely begins alike does not
// match.
constexpr std::string_view k_login_prefix = "https://login.tailscale.com/";

constexpr std::string_view k_install =
    "Install Tailscale first (tailscale.com/download), on this Mac and on your phone.";
constexpr std::string_view k_sign_in =
    "Sign in to Tailscale on this Mac first (open the Tailscale app).";
constexpr std::string_view k_turn_on =
    "Turn Tailscale on first: open the Tailscale app on this Mac and connect.";
constexpr std::string_view k_random_port =
    "This daemon was started by hand on a random port. Restart ZAV's own daemon first (Settings "
    "→ Phone explains how).";
// The braces receive the foreign proxy target. enable formats this through fmt::runtime, so a
// placeholder without an argument would throw at run time instead of failing the build.
constexpr std::string_view k_serving_other =
    "Tailscale already serves something else on this Mac's HTTPS address ({}). Turn that off "
    "first, or ask to move ZAV to another port.";
constexpr std::string_view k_cannot_run = "Couldn't run the tailscale command.";
constexpr std::string_view k_https_needed =
    "Tailscale needs HTTPS switched on for your network. A browser window just opened to do "
    "that; then press Turn on again.";

// The blocking half of run_tailscale. None covers a program that was not found and a failure while
// starting, reading or waiting for it; a time-out or a bad exit still yields the text, with
// `success` false.
std::optional<TailscaleRun> run_now(const zav_core::Environment& env,
                                    const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  const auto program = tailscale_program(env);
  if (!program) {
    return std::nullopt;
  }
  process::Command command;
  command.program = *program;
  command.args = args;
  // With the null device as input, a prompt reads end-of-file at once instead of holding the run
  // until its limit.
  command.in = process::Stdio::null;
  auto captured = process::run_captured(std::move(command), env, limit, k_output_limit);
  if (!captured.ok()) {
    return std::nullopt;
  }
  // A child ended by a signal reports 128 plus the signal number, such as 143 for SIGTERM, so it
  // does not count as success either.
  const bool success = !captured->timed_out && captured->status == 0;
  return TailscaleRun{zav_core::utf8::lossy(captured->out + captured->err), success};
}

// Opens `url` in the owner's browser and waits for the opener to finish;
// whatever it does is ignored. Blocking.
void open_in_browser(const zav_core::Environment& env, const std::string& url) {
  // An absolute opener is used as it stands; a bare name has to be found in `env` first.
  const fs::path opener(platform::url_opener());
  const auto program =
      opener.is_absolute() ? std::optional(opener) : drivers::find_program(env, opener.string());
  if (!program) {
    return;
  }
  process::Command command;
  command.program = *program;
  command.args = {url};
  // All three streams go to the null device, so the opener cannot write into the daemon's own
  // output or fill a pipe that nobody reads.
  command.in = process::Stdio::null;
  command.out = process::Stdio::null;
  command.err = process::Stdio::null;
  auto child = process::ChildProcess::spawn(command, env);
  if (child.ok()) {
    (void)child->wait_for(k_opener_limit);
  }  // an opener still running is killed with its group here
}

std::string trim_copy(std::string_view text) { return std::string(zav_core::utf8::trim(text)); }

Error refusal(std::string text) { return Error(std::move(text)); }

}  // namespace

std::optional<fs::path> tailscale_program(const zav_core::Environment& env) {
  if (auto found = drivers::find_program(env, "tailscale")) {
    return found;
  }
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  std::error_code ec;
  if (fs::is_regular_file(k_mac_app_program, ec)) {
    return fs::path(k_mac_app_program);
  }
  return std::nullopt;
}

net::awaitable<std::optional<TailscaleRun>> run_tailscale(runtime::BlockingPool& pool,
                                                          const zav_core::Environment& env,
                                                          std::vector<std::string> args,
                                                          std::chrono::milliseconds limit) {
  // The job owns `args` but only refers to `env`, which must stay alive until the pool has run it.
  auto job = [&env, args = std::move(args), limit] { return run_now(env, args, limit); };
  auto ran = co_await pool.run(std::move(job));
  // A job the pool could not complete looks the same to callers as a program that could not run.
  if (!ran.ok()) {
    co_return std::nullopt;
  }
  co_return std::move(*ran);
}

TailscaleState parse_state(std::string_view text) {
  auto read = zav_protocol::params::TsStatus::from_text(text);
  if (!read.ok()) {
    return {"unknown", std::nullopt};
  }
  TailscaleState out;
  // An absent backend state matches none of the words below and ends as "unknown".
  const std::string backend = read->backend_state.value_or("");
  if (backend == "Running") {
    out.word = "running";
  } else if (backend == "Stopped") {
    // These three states share one word because enable answers them with the same advice, to sign
    // in.
    out.word = "stopped";
  } else if (backend == "NeedsLogin" || backend == "NoState" || backend == "NeedsMachineAuth") {
    out.word = "needs-login";
  } else {
    out.word = "unknown";
  }
  // The name is read whatever the state word is, so a stopped Tailscale may still report one.
  // "host.example." becomes "host.example", while a name made of dots alone leaves dns_name unset.
  if (read->self && read->self->dns_name) {
    std::string name = *read->self->dns_name;
    while (!name.empty() && name.back() == '.') {
      name.pop_back();
    }
    if (!name.empty()) {
      out.dns_name = std::move(name);
    }
  }
  return out;
}

net::awaitable<TailscaleState> tailscale_state(runtime::BlockingPool& pool,
                                               const zav_core::Environment& env) {
  std::vector<std::string> args{"status", "--json"};
  auto run = co_await run_tailscale(pool, env, std::move(args), k_state_limit);
  if (!run) {
    co_return TailscaleState{"missing", std::nullopt};
  }
  // Whether it exited well does not matter: what it printed decides.
  co_return parse_state(run->text);
}

std::optional<std::string> serve_target(std::string_view text) {
  auto parsed = zav_protocol::json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto web = parsed->find("Web");
  if (web == parsed->end() || !web->is_object()) {
    return std::nullopt;
  }
  // Keys come in byte order; only the first HTTPS one counts.
  for (auto it = web->begin(); it != web->end(); ++it) {
    const std::string& key = it.key();
    // The colon is part of the test: "host:443" matches, "host:8443" does not.
    if (key.size() < 4 || !key.ends_with(":443")) {
      continue;
    }
    // The walk moves a pointer inside `parsed`; the string is copied out before `parsed` is
    // destroyed.
    const zav_protocol::json::Value* node = &it.value();
    for (const char* step : {"Handlers", "/", "Proxy"}) {
      if (!node->is_object()) {
        return std::nullopt;
      }
      const auto next = node->find(step);
      if (next == node->end()) {
        return std::nullopt;
      }
      node = &*next;
    }
    if (!node->is_string()) {
      return std::nullopt;
    }
    return node->get<std::string>();
  }
  return std::nullopt;
}

bool is_our_target(std::string_view target, uint16_t port) {
  while (!target.empty() && target.back() == '/') {
    target.remove_suffix(1);
  }
  for (const char* form :
       {"http://127.0.0.1:{}", "http://localhost:{}", "127.0.0.1:{}", "localhost:{}"}) {
    if (target == fmt::format(fmt::runtime(form), port)) {
      return true;
    }
  }
  return false;
}

// The prefix must begin a word; the whole word is returned, including anything attached to the
// link's end.
std::optional<std::string> login_link(std::string_view output) {
  for (const std::string_view word : zav_core::utf8::words(output)) {
    if (word.starts_with(k_login_prefix)) {
      return std::string(word);
    }
  }
  return std::nullopt;
}

net::awaitable<Result<PhoneStatus>> status(std::shared_ptr<state::AppState> state) {
  const TailscaleState ts = co_await tailscale_state(state->blocking(), state->environment());
  // Stored even when it is none, so a host learned earlier is forgotten once Tailscale stops
  // reporting it.
  state->phone().set_tailnet_host(ts.dns_name);
  const auto [port, fixed] = state->phone().port();

  std::optional<std::string> target;
  // Without a program the second run could not succeed either. If this run fails, `target` stays
  // empty, which reads the same as nothing being served.
  if (ts.word != "missing") {
    std::vector<std::string> args{"serve", "status", "--json"};
    auto run = co_await run_tailscale(state->blocking(), state->environment(), std::move(args),
                                      k_serve_status_limit);
    if (run) {
      target = serve_target(run->text);
    }
  }
  const bool ours = target && is_our_target(*target, port);

  auto op = [](zav_core::store::Store& store) { return store.list_devices(); };
  auto devices = co_await state->with_store(std::move(op));
  if (!devices.ok()) {
    co_return std::move(devices).error();
  }

  PhoneStatus out;
  out.tailscale = ts.word;
  out.dns_name = ts.dns_name;
  // `url` needs all three: our target, a running Tailscale and a name to build the address from.
  // enable and disable take its presence as the sign that this daemon is being served.
  if (ours && ts.word == "running" && ts.dns_name) {
    out.url = fmt::format("https://{}", *ts.dns_name);
  }
  out.port = port;
  out.port_fixed = fixed;
  if (target && !ours) {
    out.serving_other = target;
  }
  out.devices = std::move(*devices);
  co_return out;
}

namespace {

// `status` for enable and disable, whose failures are texts for the owner.
net::awaitable<Result<PhoneStatus>> status_or_refusal(std::shared_ptr<state::AppState> state) {
  auto got = co_await status(std::move(state));
  if (!got.ok()) {
    co_return refusal(got.error().one_line());
  }
  co_return got;
}

}  // namespace

net::awaitable<Result<PhoneStatus>> enable(std::shared_ptr<state::AppState> state) {
  // `state` itself is kept for the later runs and the closing status.
  auto copy = state;
  auto before = co_await status_or_refusal(std::move(copy));
  if (!before.ok()) {
    co_return before;
  }
  // Refers into `before`, which must not be moved from while `word` is in use. The checks go from
  // the most basic obstacle upwards, and "unknown" gets the same advice as "stopped".
  const std::string& word = before->tailscale;
  if (word == "missing") {
    co_return refusal(std::string(k_install));
  }
  if (word == "needs-login") {
    co_return refusal(std::string(k_sign_in));
  }
  if (word != "running") {
    co_return refusal(std::string(k_turn_on));
  }
  // A configuration made with --bg outlives this daemon's run, so it has to name a port that the
  // next run will use again.
  if (!before->port_fixed) {
    co_return refusal(std::string(k_random_port));
  }
  if (before->serving_other) {
    co_return refusal(fmt::format(fmt::runtime(k_serving_other), *before->serving_other));
  }
  if (before->url) {
    co_return std::move(*before);  // already serving this daemon
  }

  // --bg makes the command return instead of serving in the foreground, and --yes keeps it from
  // asking questions.
  std::vector<std::string> args{"serve", "--bg", "--yes", "--https=443",
                                fmt::format("http://127.0.0.1:{}", before->port)};
  auto run = co_await run_tailscale(state->blocking(), state->environment(), std::move(args),
                                    k_serve_on_limit);
  if (!run) {
    co_return refusal(std::string(k_cannot_run));
  }
  // A run killed at k_serve_on_limit also comes here with what it had printed, so the link of a
  // command that was still waiting is found too.
  if (!run->success) {
    if (auto link = login_link(run->text)) {
      auto job = [&env = state->environment(), url = std::move(*link)] {
        open_in_browser(env, url);
      };
      auto opened = co_await state->blocking().run(std::move(job));
      (void)opened;
      co_return refusal(std::string(k_https_needed));
    }
    // Output that is blank after trimming gets the plain message, without a dangling colon.
    const std::string said = trim_copy(run->text);
    co_return refusal(said.empty() ? std::string("tailscale serve failed.")
                                   : fmt::format("tailscale serve failed: {}", said));
  }
  // Asks Tailscale again instead of assuming the change took effect.
  co_return co_await status_or_refusal(std::move(state));
}

// When `url` is unset no command is run, so a repeated call succeeds and just returns the status.
net::awaitable<Result<PhoneStatus>> disable(std::shared_ptr<state::AppState> state) {
  auto copy = state;
  auto before = co_await status_or_refusal(std::move(copy));
  if (!before.ok()) {
    co_return before;
  }
  // Only our own serve configuration is switched off; another program's
  // (servingOther) is never touched.
  if (before->url) {
    std::vector<std::string> args{"serve", "--https=443", "off"};
    auto run = co_await run_tailscale(state->blocking(), state->environment(), std::move(args),
                                      k_serve_off_limit);
    if (!run) {
      co_return refusal(std::string(k_cannot_run));
    }
    if (!run->success) {
      co_return refusal(fmt::format("tailscale serve off failed: {}", trim_copy(run->text)));
    }
  }
  co_return co_await status_or_refusal(std::move(state));
}

net::awaitable<void> learn_tailnet_host(std::shared_ptr<state::AppState> state) {
  const TailscaleState ts = co_await tailscale_state(state->blocking(), state->environment());
  state->phone().set_tailnet_host(ts.dns_name);
}

// The coroutine takes over the shared pointer, which keeps the state alive until the task ends; a
// failure goes to the log because nobody awaits it.
void spawn_startup(std::shared_ptr<state::AppState> state, const net::any_io_executor& ex) {
  net::co_spawn(ex, learn_tailnet_host(std::move(state)),
                runtime::log_failure("zavd::phone", "learning the tailnet host failed"));
}

}  // namespace zavd::phone
