/*
 * Runs the known harness programs side by side to learn their versions, then adds the shell and
 * the importers' source statuses to make one report. `report` starts a `probe_task` for each
 * program; the task moves the blocking `probe` onto the pool, and `probe` hands the captured
 * output to `version_line`. The tasks borrow the environment from the state, so `report` keeps its
 * `state` pointer and waits for all of them before going on. The store is read last, once no task
 * has failed.
 */
#include "zavd/doctor/doctor.hpp"

#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/harnesses/harnesses.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/process/process.hpp"
#include "zavd/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

namespace zavd::doctor {

namespace {

using zav_core::Error;
using zav_core::Result;

struct Program {
  // A view, not a copy: the text it points to must live until the probe has finished.
  std::string_view name;
  Harness harness;
};

// What one probe task ends with. The task's own failure (the blocking job
// died) rides beside the row, since co_spawn needs a default-constructible
// result to report through.
struct ProbeTask {
  // Left at its default when `failure` is set, so `failure` has to be checked first.
  HarnessProbe probe;
  std::optional<Error> failure;
};

// `env` must outlive the task.
net::awaitable<ProbeTask> probe_task(runtime::BlockingPool& pool, const zav_core::Environment& env,
                                     Program program) {
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = [&env, program] { return probe(env, program.name, program.harness); };
  auto probed = co_await pool.run(std::move(job));
  if (!probed.ok()) {
    co_return ProbeTask{HarnessProbe{}, std::move(probed).error()};
  }
  co_return ProbeTask{std::move(probed).value(), std::nullopt};
}

// An exception_ptr can only be inspected by rethrowing it; the second handler covers thrown values
// that are not std::exception and carry no text.
std::string exception_text(const std::exception_ptr& failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    return fmt::format("probe task failed: {}", e.what());
  } catch (...) {
    return "probe task failed";
  }
}

}  // namespace

std::optional<std::string> version_line(std::string_view out, std::string_view err) {
  // `rest`, `line` and `trimmed` are views into this string, so it has to outlive the loop.
  const std::string text = zav_core::utf8::lossy(out.empty() ? err : out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // The last line may lack a newline; `rest` then becomes empty and ends the loop. For "\n  tool
    // 1.2\r\nmore" the first pass sees an empty line, the second returns "tool 1.2", and "more" is
    // never looked at.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::string_view trimmed = zav_core::utf8::trim(line);
    if (!trimmed.empty()) {
      return zav_import::util::truncate(trimmed, k_version_chars);
    }
  }
  // Reached also when standard output holds nothing but blank lines: it is not empty, so standard
  // error is not consulted.
  return std::nullopt;
}

HarnessProbe probe(const zav_core::Environment& env, std::string_view program, Harness harness,
                   std::chrono::milliseconds limit) {
  HarnessProbe row;
  row.harness = harness;
  const auto found = drivers::find_program(env, program);
  if (!found) {
    return row;
  }
  // Set before the program runs, so a failed start or a timeout still leaves a row with its path.
  row.installed = true;
  row.path = zav_core::paths::display(*found);
  process::Command command;
  // The path as found, not the display text stored in the row.
  command.program = *found;
  command.args = {"--version"};
  auto captured = process::run_captured(std::move(command), env, limit);
  // Whatever a program printed before it timed out is ignored.
  if (captured.ok() && !captured->timed_out) {
    row.version = version_line(captured->out, captured->err);
  }
  return row;
}

HarnessProbe probe_shell(const zav_core::Environment& env) {
  HarnessProbe row;
  row.harness = Harness::shell;
  const auto shell = env.get("SHELL");
  row.path = shell && zav_core::utf8::valid(*shell) ? *shell : "/bin/zsh";
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as not installed.
  row.installed = ::stat(row.path->c_str(), &st) == 0;
  return row;
}

net::awaitable<Result<DoctorReport>> report(std::shared_ptr<state::AppState> state) {
  namespace exp = net::experimental;
  const auto executor = co_await net::this_coro::executor;
  using Task = decltype(net::co_spawn(
      executor, probe_task(state->blocking(), state->environment(), Program{}), net::deferred));
  std::vector<Task> tasks;
  // Every harness with a program of its own, in the table's order; the shell
  // row comes last from SHELL.
  for (const harnesses::HarnessInfo& row : harnesses::all()) {
    if (!row.program.empty()) {
      const Program program{row.program, row.harness};
      // With `deferred` nothing runs yet; the group launches the tasks when it is awaited.
      tasks.push_back(net::co_spawn(
          executor, probe_task(state->blocking(), state->environment(), program), net::deferred));
    }
  }
  // A named group: g++ 12 may destroy temporaries inside a co_await expression twice.
  auto group = exp::make_parallel_group(std::move(tasks));
  // `wait_for_all` lets the other probes finish when one fails. `order` tells who completed first;
  // `exceptions` and `results` keep the order of `tasks`, so the rows follow the harness table
  // however long each program takes.
  auto [order, exceptions, results] =
      co_await group.async_wait(exp::wait_for_all(), net::use_awaitable);
  (void)order;

  DoctorReport out;
  out.daemon_version = DAEMON_VERSION;
  out.data_dir = zav_core::paths::display(state->data_dir());
  for (size_t i = 0; i < results.size(); ++i) {
    // A task that threw has only a default result, so its exception is checked before its row.
    // With several failures, the first in table order is reported.
    if (exceptions[i]) {
      co_return Error(exception_text(exceptions[i]));
    }
    if (results[i].failure) {
      co_return std::move(*results[i].failure);
    }
    out.harnesses.push_back(std::move(results[i].probe));
  }
  // Called directly instead of through the pool, as it makes just one stat call.
  out.harnesses.push_back(probe_shell(state->environment()));

  // Named: g++ 12 destroys temporaries of a co_await expression twice, which
  // here would drop one reference too many to the environment.
  auto statuses = [env = state->shared_environment()](zav_core::store::Store& store) {
    return importing::source_statuses(store, env);
  };
  auto sources = co_await state->with_store(std::move(statuses));
  if (!sources.ok()) {
    co_return std::move(sources).error();
  }
  out.sources = std::move(sources).value();
  co_return out;
}

}  // namespace zavd::doctor
