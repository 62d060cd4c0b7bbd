// zavd: the per-user daemon behind the desktop app, paired phones and the
// coordinator agent. Start-up reads as a table of contents.

#include "platform/memory.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_store/page_memory.hpp"
#include "zavd/app/app.hpp"
#include "zavd/app/cli.hpp"

#include <csignal>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#if defined(__ELF__)
namespace {

// Whether the command line names `import` in one of its usual spellings:
// `import`, `--data-dir DIR import` or `--data-dir=DIR import`, then anything.
bool names_import(int argc, char** argv) {
  int at = 1;
  if (at < argc && std::string_view(argv[at]) == "--data-dir") {
    at += 2;
  } else if (at < argc && std::string_view(argv[at]).starts_with("--data-dir=")) {
    at += 1;
  }
  return at < argc && std::string_view(argv[at]) == "import";
}

// An import's restart (in main, below), taken before any constructor runs
// when the command line is spelled the usual way: the first start then costs
// little more than loading the program, a few milliseconds of a repeat
// import that finds nothing new. Called by the C library with the process's
// arguments and environment.
void restart_import_early(int argc, char** argv, char** envp) {
  if (names_import(argc, argv)) {
    platform::restart_for_batch_early(argv, envp);
  }
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const k_restart_import_early)(int, char**, char**) = restart_import_early;

}  // namespace
#endif

int main(int argc, char** argv) {
  // A restart for a one-shot import (below) takes its allocator settings
  // out of the environment before anything reads it.
  const bool started_for_batch = platform::started_for_batch();
  // Such a process also gives SQLite's page buffers large pages, before
  // anything opens a database.
  if (started_for_batch) {
    (void)zav_core::store::use_batch_page_memory();
  }

  // A peer that hangs up must give a write error, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // What the daemon reads the world through: the live process environment
  // and the system clock, handed down from here.
  const zavd::app::Surroundings surroundings{zav_core::system_clock(),
                                             zav_core::process_environment()};

  // Logging first, so that everything after it can report.
  zavd::app::install_logging(*surroundings.environment);

  // The command line; help, version and usage errors end here.
  auto parsed =
      zavd::app::parse_cli(std::vector<std::string>(argv, argv + argc), *surroundings.environment);
  if (const auto* exit = std::get_if<zavd::app::CliExit>(&parsed)) {
    return zavd::app::finish(*exit);
  }

  // An import runs once and ends: started again, at once, with the
  // allocator set for a large batch, unless that was done above already;
  // returns if that cannot be done.
  const auto& cli = std::get<zavd::app::Cli>(parsed);
  if (!started_for_batch && cli.command &&
      std::holds_alternative<zavd::app::Import>(*cli.command)) {
    platform::restart_for_batch(argv);
  }

  // The runtime, the shared state (app::open_state), then the command itself.
  return zavd::app::run(std::get<zavd::app::Cli>(std::move(parsed)), surroundings);
}
