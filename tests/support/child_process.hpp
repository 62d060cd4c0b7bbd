#pragma once
// A program running in the background for end-to-end tests and benchmarks,
// and a small line-oriented client for the daemon's Unix socket. Header-only,
// free of GoogleTest and needing only zav_core, so the benchmarks can use them
// too.
//
// The child is killed (SIGKILL) and reaped when its ChildProcess goes away,
// so a failing test never leaves a daemon behind.

#include "zav_core/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zav_test {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries set (a value) or unset
  // (nullopt) variables on top of this process's environment. Standard input
  // and output are /dev/null; standard error goes to `stderr_path`.
  // `running()` is false when the spawn failed.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::string& stderr_path) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos) {
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      }
    }
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : vars) {
      env_strings.push_back(name + "=" + value);
    }
    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> envp = pointers(env_strings);
    std::vector<char*> argv = pointers(arg_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ChildProcess() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(m_pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0 && !m_status; }
  void signal(int number) const {
    if (running()) {
      ::kill(m_pid, number);
    }
  }

  // Waits up to `timeout` for the child to end: its exit status, or 128 plus
  // the signal that ended it; none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      int wstatus = 0;
      const pid_t done = ::waitpid(m_pid, &wstatus, WNOHANG);
      if (done == m_pid) {
        m_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
      out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
  }

  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// A blocking client that speaks newline-delimited text over a Unix socket.
// Every read has a timeout, so a daemon that does not answer fails the test
// instead of hanging it.
class LineClient {
 public:
  LineClient() = default;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  LineClient(LineClient&& other) noexcept
      : m_fd(std::move(other.m_fd)), m_buffer(std::move(other.m_buffer)) {}

  bool connect(const std::string& path) {
    close();
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
      return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!m_fd.valid()) {
      return false;
    }
    if (::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      close();
      return false;
    }
    return true;
  }

  bool connected() const { return m_fd.valid(); }

  // Writes all of `text` as it is (the caller adds the line ends).
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(m_fd.get(), text.data(), text.size(), send_flags());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line without its "\n"; none on timeout or at the end of the stream.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return line;
      }
      if (!fill(deadline)) {
        return std::nullopt;
      }
    }
  }

  // True when the daemon closed the connection within `timeout`, whatever
  // lines were still on their way.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
      m_buffer.clear();
    }
    return m_eof;
  }

  void close() { m_fd.reset(); }

 private:
  static int send_flags() {
#ifdef MSG_NOSIGNAL
    return MSG_NOSIGNAL;
#else
    return 0;
#endif
  }

  // Reads what has arrived; false on timeout, end of stream or error.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (!m_fd.valid()) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{m_fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      return ready < 0 && errno == EINTR;
    }
    char chunk[65536];
    const ssize_t n = ::recv(m_fd.get(), chunk, sizeof(chunk), 0);
    if (n <= 0) {
      m_eof = n == 0;
      return n < 0 && errno == EINTR;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  zav_core::Fd m_fd;
  std::string m_buffer;
  bool m_eof = false;
};

// True once the Unix socket at `path` accepts a connection, trying every
// 10 ms for at most `timeout`. A socket file exists from the server's bind,
// before it listens, so its presence alone says nothing.
inline bool wait_until_accepting(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    LineClient probe;
    if (probe.connect(path)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zav_test
