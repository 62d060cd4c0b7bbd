#include "zavd/app/app.hpp"

#include "protocol/json_writer.hpp"
#include "protocol/results.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/doctor/doctor.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/server/server.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace zavd::app {

namespace {

namespace log = zav_core::log;
namespace net = boost::asio;
using zav_core::Error;
using zav_core::Status;

// The most pages of write-ahead log an `import` command leaves uncopied
// into the store: 64 MiB at the store's page size.
constexpr int64_t k_import_log_pages = 4096;
// The largest log an `import` command that changed nothing leaves as it is.
constexpr int64_t k_kept_log_bytes = int64_t{1} << 20;

// Writes all of `text` to a descriptor; output that cannot be written is lost,
// as there is nowhere left to report it.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A record as pretty JSON in its declared key order, then a line end.
template <typename Record>
void print_pretty(const Record& record) {
  zav_protocol::json::Writer out(zav_protocol::json::Layout::pretty);
  record.write_json(out);
  put(STDOUT_FILENO, out.take() + "\n");
}

net::awaitable<Status> run_doctor(std::shared_ptr<state::AppState> state) {
  auto report = co_await doctor::report(std::move(state));
  if (!report.ok()) {
    co_return std::move(report).error();
  }
  print_pretty(*report);
  co_return zav_core::ok();
}

net::awaitable<Status> run_import(std::shared_ptr<state::AppState> state,
                                  const std::vector<std::string>& words) {
  std::vector<zav_protocol::types::ImportSource> sources;
  for (const auto& word : words) {
    auto source = parse_source(word);
    if (!source.ok()) {
      co_return std::move(source).error();
    }
    sources.push_back(*source);
  }
  // A large first import's commit does not copy the log into the file as it
  // goes past SQLite's usual 1,000 pages (41 MB of log at 50,000 threads: a
  // tenth of such an import, with two waits for the disk): the log stays
  // for a later process, as after any run that wrote (below). Up to a
  // bound, since the next process to open the store reads the whole log.
  (void)co_await state->with_store([](zav_core::store::Store& store) {
    return store.database().checkpoint_after(k_import_log_pages);
  });
  zav_protocol::types::ImportReport report;
  // Named: a default argument built inside the co_await is a temporary that
  // g++ 12 may destroy twice.
  importing::ImporterFor importers = importing::importers_reading(state->shared_environment());
  std::function<void()> no_notice;
  report.sources =
      co_await importing::run(state, std::move(sources), std::move(importers), std::move(no_notice),
                              importing::Afterwards::process_ends);
  // An import's commits do not wait for the disk (a run lost to a power cut
  // is made again by the next), so after one that wrote threads the
  // checkpoint SQLite makes as the store closes would only copy the log into
  // the file and flush both: tens of milliseconds at 10,000 sessions. The
  // log stays beside zav.db, complete, for a later write or close to
  // checkpoint. So does a small one, such as the run rows of runs that
  // changed nothing: its checkpoint and the next process's making a new log
  // cost more than that process's reading it back. A run that changed no
  // thread with a log past `k_kept_log_bytes` closes as usual, which
  // checkpoints what earlier runs left, so the next start has no large log
  // to read back. Failing to keep the log only costs the checkpoint.
  const bool wrote = std::any_of(report.sources.begin(), report.sources.end(), [](const auto& run) {
    return run.stats.threads_added + run.stats.threads_updated > 0;
  });
  auto keep_log = [wrote](zav_core::store::Store& store) -> Status {
    if (!wrote && store.database().log_bytes() > k_kept_log_bytes) {
      return zav_core::ok();
    }
    return store.database().keep_log_on_close();
  };
  (void)co_await state->with_store(std::move(keep_log));
  print_pretty(report);
  co_return zav_core::ok();
}

// `async_main`, handing the shared state out through `keep` as well.
net::awaitable<Status> run_main(Cli cli, runtime::BlockingPool& pool, Surroundings surroundings,
                                std::shared_ptr<state::AppState>& keep) {
  const std::filesystem::path data_dir =
      cli.data_dir.value_or(zav_core::paths::data_dir(*surroundings.environment));
  auto opened = open_state(data_dir, pool, std::move(surroundings.clock),
                           std::move(surroundings.environment));
  if (!opened.ok()) {
    co_return std::move(opened).error();
  }
  std::shared_ptr<state::AppState> shared = std::move(*opened);
  keep = shared;

  const Command command = cli.command.value_or(Serve{});
  if (std::holds_alternative<Doctor>(command)) {
    co_return co_await run_doctor(std::move(shared));
  }
  if (const auto* words = std::get_if<Import>(&command)) {
    co_return co_await run_import(std::move(shared), words->sources);
  }
  const Serve options = std::get<Serve>(command);
  auto served = co_await server::serve(std::move(shared), options);
  if (!served.ok() && served.error().kind() == zav_core::ErrorKind::already_running) {
    log::info("zavd", fmt::format("{}; nothing to do", served.error().message()));
    co_return zav_core::ok();
  }
  co_return served;
}

}  // namespace

net::awaitable<Status> async_main(Cli cli, runtime::BlockingPool& pool, Surroundings surroundings) {
  std::shared_ptr<state::AppState> keep;
  co_return co_await run_main(std::move(cli), pool, std::move(surroundings), keep);
}

void install_logging(const zav_core::Environment& env) {
  const auto filter = env.get("ZAV_LOG");
  const auto no_color = env.get("NO_COLOR");
  log::install(log::Filter::from_env(filter ? filter->c_str() : nullptr),
               log::colours_from_env(no_color ? no_color->c_str() : nullptr));
}

int finish(const CliExit& exit) {
  put(exit.stream == CliExit::Stream::out ? STDOUT_FILENO : STDERR_FILENO, exit.text);
  return exit.status;
}

int run(Cli cli, Surroundings surroundings) {
  // The runtime: worker threads for the asynchronous work and a separate
  // pool for blocking calls. The state, once opened, outlives both: tasks
  // still waiting at the end are destroyed with the io_context, and were the
  // state to go with the last of them it would wake waiters on channels the
  // runtime has half torn down.
  //
  // A one-shot import runs one task: one I/O thread and as many blocking
  // ones as its scan spreads over are all it uses. Starting and ending the
  // daemon's full set (23 more threads) cost it 3-5 ms.
  const bool import = cli.command && std::holds_alternative<Import>(*cli.command);
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::shared_ptr<state::AppState> state;
  net::io_context io;
  runtime::BlockingPool pool(import ? cores : runtime::BlockingPool::k_threads);
  Status outcome = Error("the daemon stopped before it finished starting");
  net::co_spawn(io, run_main(std::move(cli), pool, std::move(surroundings), state),
                [&](std::exception_ptr failed, Status status) {
                  if (failed) {
                    try {
                      std::rethrow_exception(failed);
                    } catch (const std::exception& e) {
                      status = Error(fmt::format("unexpected failure: {}", e.what()));
                    } catch (...) {
                      status = Error("unexpected failure");
                    }
                  }
                  outcome = std::move(status);
                  io.stop();
                });
  const unsigned workers = import ? 1u : std::clamp(cores, 2u, 8u);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& t : threads) {
    t.join();
  }
  // Nothing runs tasks any more; store calls on their way still post their
  // results, so they finish before the io_context goes.
  if (state) {
    state->finish_store_calls();
  }

  if (!outcome.ok()) {
    put(STDERR_FILENO, "Error: " + outcome.error().debug() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zavd::app
