#include "zavd/servers/stopping.hpp"

#include "zav_core/utf8.hpp"

#include <climits>

#include <signal.h>

#include <cerrno>
#include <string>

namespace zavd::servers {

bool is_alive(uint32_t pid, const Tools& tools) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    return false;
  }
  auto stat = run_listing(tools, tools.ps, {"-o", "stat=", "-p", std::to_string(pid)});
  if (!stat.ok()) {
    return true;
  }
  const auto state = zav_core::utf8::trim(*stat);
  return !state.empty() && !state.starts_with('Z');
}

}  // namespace zavd::servers
