#pragma once
// Child processes: starting a program with piped standard streams, or on a
// pseudo-terminal, in a process group of its own, and getting rid of it
// again. Agents start helpers of their own (shells, language servers, MCP
// servers), so a child is always killed as a whole group.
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

// A pseudo-terminal pair for a child to run on. The master side stays ours;
// the slave side is for the child, and `ChildProcess::spawn_on_pty` closes our
// descriptor of it once the child has its copies.
class Pty {
 public:
  // A new pair sized `cols` by `rows`, neither side our controlling
  // terminal. Fails with the system's error under "openpty".
  static zav_core::Result<Pty> open(uint16_t cols, uint16_t rows);

  Fd& master() { return m_master; }

 private:
  friend class ChildProcess;
  Pty() = default;

  Fd m_master;
  Fd m_slave;
  std::string m_slave_path;
};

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
  // Starts the command on `pty`'s slave side, which is its standard input,
  // output and error whatever the command's settings, as the leader of a new
  // session (and so of a new process group) with the slave as controlling
  // terminal; with default handling of SIGCHLD, SIGHUP, SIGINT, SIGQUIT,
  // SIGTERM, SIGALRM and SIGPIPE, an empty signal mask, and the environment
  // as `spawn` gives it. Closes our slave descriptor, so that the output ends
  // when the child's copies close. Fails as `spawn` does.
  static zav_core::Result<ChildProcess> spawn_on_pty(const Command& command,
                                                     const zav_core::Environment& environment,
                                                     Pty& pty);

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
  // Sends `sig` to the child's process group; nothing once it was reaped, as
  // for `kill`.
  void signal(int sig);
  // Waits for the child to end but leaves it unreaped, so that its pid, and
  // the group id with it, stay its own until the owner reaps it (`wait`,
  // then without blocking). Only the pid is read, so this may run on a
  // thread of its own beside the owner's `signal`, provided that nothing
  // reaps the child meanwhile. Fails with the wait's error.
  zav_core::Status wait_unreaped() const;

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
