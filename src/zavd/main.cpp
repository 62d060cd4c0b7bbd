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
#include <variant>
#include <vector>

int main(int argc, char** argv) {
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

  // An import runs once and ends: the allocator is set for one large
  // batch, and SQLite's page buffers take large pages, before any thread
  // starts or anything opens a database.
  const auto& cli = std::get<zavd::app::Cli>(parsed);
  if (cli.command && std::holds_alternative<zavd::app::Import>(*cli.command)) {
    (void)platform::set_heap_for_batch();
    (void)zav_core::store::use_batch_page_memory();
  }

  // The runtime, the shared state (app::open_state), then the command itself.
  return zavd::app::run(std::get<zavd::app::Cli>(std::move(parsed)), surroundings);
}
