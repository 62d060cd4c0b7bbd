/*
 * Reads process facts from the text files under /proc; process_ended builds on proc_text and takes
 * an empty result as a process that has gone.
 */
#include "support/process_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace zav_test {

std::string proc_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A failed read discards what came before, so callers never see half a file.
      if (n < 0) {
        text.clear();
      }
      break;
    }
  }
  ::close(fd);
  return text;
}

bool process_ended(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) {
    return true;
  }
  // The state follows the name, which is in parentheses and may hold any
  // character, ')' too.
  const auto close = stat.rfind(')');
  // In "12 (a) b) Z 1" the last ')' ends the name, and the state letter stands two characters on,
  // after the space.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stol skips the blanks and stops before " kB". A zombie has no VmRSS line and so falls
      // through to -1.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace zav_test
