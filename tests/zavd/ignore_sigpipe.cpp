// The daemon ignores SIGPIPE (main.cpp), so a write to a harness that has
// just exited fails with EPIPE instead of ending the process. Its tests run
// the same code, so their process does the same.
#include <csignal>

namespace {

const bool k_sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
