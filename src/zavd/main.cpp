// zavd: the per-user daemon behind the desktop app, paired phones and the
// coordinator agent. Start-up reads as a table of contents.

#include "zavd/app/app.hpp"
#include "zavd/app/cli.hpp"

#include <csignal>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
  // A peer that hangs up must give a write error, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // Logging first, so that everything after it can report.
  zavd::app::install_logging();

  // The command line; help, version and usage errors end here.
  auto parsed = zavd::app::parse_cli(std::vector<std::string>(argv, argv + argc));
  if (const auto* exit = std::get_if<zavd::app::CliExit>(&parsed)) {
    return zavd::app::finish(*exit);
  }

  // The runtime, the shared state (app::open_state), then the command itself.
  return zavd::app::run(std::get<zavd::app::Cli>(std::move(parsed)));
}
