#pragma once
// The life of the process: logging set-up, the command line, the shared
// state, then one of the commands. `run_process` is what `main` calls; it
// returns the exit status and prints what the user must see (help, usage
// errors, "Error: " lines).

#include "zav_core/result.hpp"
#include "zavd/cli.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zavd {

// Runs the parsed command line to its end on the runtime. Errors come back
// unprinted.
boost::asio::awaitable<zav_core::Status> async_main(Cli cli, runtime::BlockingPool& pool);

// Everything from the raw arguments to the exit status: 0 on success, help
// and version; 2 on a usage error; 1 when the command failed.
int run_process(const std::vector<std::string>& args);

}  // namespace zavd
