#pragma once
// The real zavd on a fresh folder under /tmp, for a benchmark to call over
// its Unix socket: its home in <root>/h, its data directory in <root>/d and
// its log in <root>/err. The daemon is stopped and the folder removed on
// destruction. The memory figure needs Linux's /proc.

#include "support/child_process.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_bench {

class RunningDaemon {
 public:
  // Makes /tmp/<name>-XXXXXX with an empty home; `made` says whether it could.
  explicit RunningDaemon(std::string_view name) {
    std::string pattern = "/tmp/" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      m_root = pattern;
      std::filesystem::create_directories(home());
    }
  }

  ~RunningDaemon() {
    m_child.reset();
    if (!m_root.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_root, ignored);
    }
  }

  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  bool made() const { return !m_root.empty(); }
  std::filesystem::path home() const { return m_root / "h"; }
  std::string socket() const { return (m_root / "d" / "zavd.sock").string(); }
  pid_t pid() const { return m_child->pid(); }

  // Starts zavd without an initial import and waits up to 30 s for its
  // socket; false when it did not start.
  bool start() {
    using namespace std::chrono_literals;
    if (!made()) {
      return false;
    }
    m_child = std::make_unique<zav_test::ChildProcess>(
        ZAVD_PROGRAM,
        std::vector<std::string>{"--data-dir", (m_root / "d").string(), "serve", "--ws-port", "0",
                                 "--no-initial-import"},
        std::map<std::string, std::optional<std::string>>{{"HOME", home().string()},
                                                          {"ZAV_LOG", "warn"}},
        (m_root / "err").string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && m_child->running()) {
      zav_test::LineClient probe;
      if (std::filesystem::exists(m_root / "d" / "daemon.json") && probe.connect(socket())) {
        return true;
      }
      m_child->wait(20ms);
    }
    return false;
  }

  // The owner's token, once started.
  std::string token() const {
    std::ifstream file(m_root / "d" / "token");
    std::string token;
    std::getline(file, token);
    return token;
  }

  // VmRSS in kB, or -1 when it cannot be read.
  long resident_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stol(line.substr(6));
      }
    }
    return -1;
  }

 private:
  std::filesystem::path m_root;
  std::unique_ptr<zav_test::ChildProcess> m_child;
};

}  // namespace zav_bench
