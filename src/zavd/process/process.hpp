#pragma once
// Child processes: starting a program with piped standard streams in a
// process group of its own, and getting rid of it again. Agents start helpers
// of their own (shells, language servers, MCP servers), so a child is always
// killed as a whole group.
//
// Every descriptor made here is close-on-exec, so one child never inherits
// another child's pipes, our database or our sockets. A ChildProcess belongs
// to one owner at a time; destroying it while the child has not been reaped
// kills the group with SIGKILL and reaps the child, which blocks briefly, so
// owners live on the blocking pool or hand the pipes to Asio first.

#include "zav_core/environment.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavd::process {

// The pipes' ends are zav_core's descriptors; the name stays here for the
// callers that spell it through this module.
using Fd = zav_core::Fd;

// What a child's standard stream is connected to.
enum class Stdio : uint8_t { inherit, null, pipe };

struct Command {
  std::filesystem::path program;  // run as given; no PATH search
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::filesystem::path> cwd;
  // Set on top of the environment the child starts from, in order; a later
  // entry wins.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
};

class ChildProcess {
 public:
  // Starts the command in a new process group (its id is the child's pid),
  // with default signal handling and an empty signal mask whatever ours are,
  // and the variables of `environment` with the command's `env` on top.
  // Fails with "spawn {program}" over the system error, which includes a
  // program that cannot be executed.
  static zav_core::Result<ChildProcess> spawn(const Command& command,
                                              const zav_core::Environment& environment);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps the group unless the child was already reaped.
  ~ChildProcess();

  // Also the process-group id.
  pid_t pid() const { return m_pid; }
  // Our ends of the piped streams; invalid for streams that are not piped.
  // Take them (move out) to hand them to an event loop.
  Fd& in() { return m_in; }
  Fd& out() { return m_out; }
  Fd& err() { return m_err; }

  // The exit status once the child has ended (its exit code, or 128 plus the
  // signal number); none while it runs. Does not wait.
  zav_core::Result<std::optional<int>> try_wait();
  // Waits for the child to end and gives its exit status as above.
  zav_core::Result<int> wait();
  // Waits at most `limit` for the child to end: its exit status, or none
  // while it still runs. Blocking.
  zav_core::Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Whether a signal ended the child; false until it was reaped.
  bool signalled() const { return m_signalled; }
  // SIGKILL to the child and its group, then reaps the child. Nothing
  // happens once it has been reaped: its pid may belong to someone else then.
  void kill();

 private:
  ChildProcess() = default;
  void record(int wait_status);

  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_status = 0;
  bool m_signalled = false;
  Fd m_in;
  Fd m_out;
  Fd m_err;
};

// The outcome of `run_captured`.
struct Captured {
  std::string out;
  std::string err;
  // The exit status as `ChildProcess::wait` gives it; none when timed out.
  std::optional<int> status;
  bool timed_out = false;
};

// Runs `command` from `environment` with standard output and error captured
// (other settings as given) until it has closed both and exited, or until
// `limit` has passed,
// when its group is killed. Each stream keeps its first `max_bytes`; the rest
// is read and dropped so the child never stalls on a full pipe. Blocking.
// Fails when the program cannot be started or its pipes cannot be read.
zav_core::Result<Captured> run_captured(Command command, const zav_core::Environment& environment,
                                        std::chrono::milliseconds limit,
                                        size_t max_bytes = size_t{1} << 20);

}  // namespace zavd::process
