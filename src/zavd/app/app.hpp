#pragma once
// The composition root: the steps of the process that `main` calls in turn
// (logging, the command line, then the runtime with the shared state and one
// command). The only module that includes every other; nothing includes it
// but main.cpp and the tests.

#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/app/cli.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zavd::app {

// The log filter from ZAV_LOG and colours unless NO_COLOR is set.
void install_logging(const zav_core::Environment& env);

// Prints what a help, version or usage request must show and gives its exit
// status.
int finish(const CliExit& exit);

// What the daemon reads the world through: the clock and the environment.
struct Surroundings {
  std::shared_ptr<const zav_core::Clock> clock;
  std::shared_ptr<const zav_core::Environment> environment;
};

// Runs the parsed command line to its end on the runtime. Errors come back
// unprinted.
boost::asio::awaitable<zav_core::Status> async_main(Cli cli, runtime::BlockingPool& pool,
                                                    Surroundings surroundings);

// Starts the runtime, runs the command on it and gives the exit status: 0 on
// success, 1 after printing "Error: " and the error when the command failed.
int run(Cli cli, Surroundings surroundings);

}  // namespace zavd::app
