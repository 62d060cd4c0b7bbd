// zavd: the per-user daemon behind the desktop app, paired phones and the
// coordinator agent. Start-up reads as a table of contents.

#include "zavd/app.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A peer that hangs up must give a write error, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // Logging, the command line, the shared state, then the command itself.
  return zavd::run_process(std::vector<std::string>(argv, argv + argc));
}
