/*
 * Starts child processes, waits for them and kills them together with their process group.
 * ChildProcess::spawn connects the three standard streams, while spawn_on_pty uses a terminal that
 * Pty::open made beforehand; both return an object that owns the child's pid. Once record has
 * stored the exit status, m_reaped stops wait, try_wait, signal and kill from touching that pid
 * again. Destroying the object before that kills and reaps the child. run_captured builds on this
 * to collect both output streams under one deadline.
 */
#include "zavd/process/process.hpp"

#include "platform/pty.hpp"
#include "platform/spawn.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <tuple>

namespace zavd::process {

namespace {

using zav_core::Error;
using zav_core::Result;

// A pipe whose both ends are close-on-exec.
zav_core::Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (platform::cloexec_pipe(fds) != 0) {
    return Error::last_os();
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return zav_core::ok();
}

// posix_spawn's C objects, destroyed on every path out.
struct SpawnSetup {
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  // The C objects may own memory, so a copy would lead to destroying it twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Connects the child's descriptor `target` as `mode` says. For a pipe, our end
// goes to `ours` and the child's end is kept in `theirs` until the spawn.
zav_core::Status connect(SpawnSetup& setup, int target, Stdio mode, Fd& ours, Fd& theirs) {
  switch (mode) {
    case Stdio::inherit:
      platform::spawn_inherit(&setup.actions, target);
      return zav_core::ok();
    case Stdio::null:
      ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      return zav_core::ok();
    case Stdio::pipe: {
      Fd read_end;
      Fd write_end;
      ZAV_TRY(make_pipe(read_end, write_end));
      // Standard input flows towards the child, so the child keeps the read end; for the two
      // output streams it is the other way round.
      if (target == STDIN_FILENO) {
        ours = std::move(write_end);
        theirs = std::move(read_end);
      } else {
        ours = std::move(read_end);
        theirs = std::move(write_end);
      }
      // dup2 clears close-on-exec on the copy, and only on the copy.
      ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
      return zav_core::ok();
    }
  }
  return zav_core::ok();
}

// `base` with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(
    const zav_core::Environment& base,
    const std::vector<std::pair<std::string, std::string>>& changes) {
  // Drops the base entries that `changes` names, then appends the changes, the last one winning
  // for a repeated name. Base A=1, B=2 with changes A=3, A=4, C=5 gives B=2, A=4, C=5.
  std::vector<std::string> out;
  for (std::string& entry : base.entries()) {
    const std::string_view text(entry);
    // An entry without '=' counts as a name in full, since substr then takes the whole text.
    // `name` points into `entry` and must not be read after the move below.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& change : changes) {
      replaced = replaced || change.first == name;
    }
    if (!replaced) {
      out.push_back(std::move(entry));
    }
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < changes.size(); ++j) {
      later = later || changes[j].first == changes[i].first;
    }
    if (!later) {
      out.push_back(changes[i].first + "=" + changes[i].second);
    }
  }
  return out;
}

// The argument and environment vectors of an exec, with the texts they point
// into.
struct ExecVectors {
  ExecVectors(const Command& command, const zav_core::Environment& environment)
      : args{command.program.string()}, env_texts(environment_with(environment, command.env)) {
    // All arguments are inserted before the first pointer is taken: growth of the vector moves the
    // strings, and a short string keeps its characters inside the object itself.
    args.insert(args.end(), command.args.begin(), command.args.end());
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    // exec finds the end of both vectors by a null pointer, not by a count.
    argv.push_back(nullptr);
    for (auto& text : env_texts) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);
  }
  // A copy's pointers would still lead into the source's strings.
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  std::vector<std::string> args;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137. A child that
// exits with 137 by itself gives the same number, and m_signalled tells the two apart.
int exit_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return WEXITSTATUS(wait_status);
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const Command& command,
                                         const zav_core::Environment& environment) {
  const std::string program = command.program.string();

  SpawnSetup setup;
  ChildProcess child;
  // The file actions hold descriptor numbers only, so the child's ends must stay open until
  // posix_spawn has run. They close on return; a copy left open here would keep our readers from
  // seeing the end of the output. Indexing by `target` works because the standard descriptors are
  // 0, 1 and 2.
  Fd theirs[3];
  for (auto [target, mode, ours] : {std::tuple{STDIN_FILENO, command.in, &child.m_in},
                                    std::tuple{STDOUT_FILENO, command.out, &child.m_out},
                                    std::tuple{STDERR_FILENO, command.err, &child.m_err}}) {
    if (auto status = connect(setup, target, mode, *ours, theirs[target]); !status.ok()) {
      return std::move(status).error().context(fmt::format("spawn {}", program));
    }
  }
  // Changes the directory in the child alone; the daemon's own is shared by all its threads.
  if (command.cwd) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
  }
  // Descriptors a library or our own parent left without close-on-exec must
  // not reach a harness either: one stray copy of a pipe's write end keeps
  // its reader from ever seeing the end.
  platform::spawn_close_others(&setup.actions);

  // Our SIGPIPE is ignored, and ignored signals survive exec: give the child
  // the defaults a program expects.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  // The mask of blocked signals survives exec as well, so the child starts with none blocked,
  // whatever the calling thread blocks.
  sigset_t no_mask;
  sigemptyset(&no_mask);
  // Process group 0 asks for a new group whose id is the child's pid. kill and signal depend on
  // that when they address -m_pid.
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                      platform::spawn_flags();
  ::posix_spawnattr_setflags(&setup.attr, flags);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr, &no_mask);

  ExecVectors exec(command, environment);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, exec.argv.data(),
                               exec.envp.data());
  // posix_spawn returns the error number instead of setting errno, hence Error::os and not
  // last_os.
  if (rc != 0) {
    return Error::os(rc).context(fmt::format("spawn {}", program));
  }
  child.m_pid = pid;
  return child;
}

Result<Pty> Pty::open(uint16_t cols, uint16_t rows) {
  int master = -1;
  int slave = -1;
  Pty pty;
  if (platform::open_pty(&master, &slave, &pty.m_slave_path, cols, rows) != 0) {
    return Error::last_os().context("openpty");
  }
  pty.m_master.reset(master);
  pty.m_slave.reset(slave);
  return pty;
}

// The stream modes in `command` play no part here, and the returned child has no pipes: its
// traffic runs through the master end of `pty`.
Result<ChildProcess> ChildProcess::spawn_on_pty(const Command& command,
                                                const zav_core::Environment& environment,
                                                Pty& pty) {
  const std::string program = command.program.string();
  ExecVectors exec(command, environment);
  pid_t pid = -1;
  const int rc = platform::spawn_on_pty(&pid, pty.m_slave.get(), pty.m_slave_path, program.c_str(),
                                        exec.argv.data(), exec.envp.data(),
                                        command.cwd ? command.cwd->c_str() : nullptr);
  // Closed whether or not the spawn worked. While our copy stayed open, the master would not see
  // the terminal hang up when the child ends. A Pty therefore serves one spawn attempt.
  pty.m_slave.reset();
  if (rc != 0) {
    return Error::os(rc).context(fmt::format("spawn {}", program));
  }
  ChildProcess child;
  child.m_pid = pid;
  return child;
}

// Setting the source's pid to -1 passes on the ownership: the source's destructor then finds
// nothing to kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_reaped(other.m_reaped),
      m_status(other.m_status),
      m_signalled(other.m_signalled),
      m_in(std::move(other.m_in)),
      m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Overwriting the pid of a live child would leave it running with nobody to reap it. The
    // self-assignment test above keeps this call from killing the very child being kept.
    kill();
    m_pid = std::exchange(other.m_pid, -1);
    m_reaped = other.m_reaped;
    m_status = other.m_status;
    m_signalled = other.m_signalled;
    m_in = std::move(other.m_in);
    m_out = std::move(other.m_out);
    m_err = std::move(other.m_err);
  }
  return *this;
}

// Blocks until a child that was still running has been killed and reaped.
ChildProcess::~ChildProcess() { kill(); }

// Must follow each successful waitpid, which frees the pid: a second wait would fail or meet an
// unrelated child that received the same number.
void ChildProcess::record(int wait_status) {
  m_reaped = true;
  m_status = exit_status(wait_status);
  m_signalled = WIFSIGNALED(wait_status);
}

// An empty optional means the child is still running. After the end has been recorded, further
// calls return the stored status without a system call.
Result<std::optional<int>> ChildProcess::try_wait() {
  if (m_reaped) {
    return std::optional<int>(m_status);
  }
  int wait_status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(m_pid, &wait_status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return Error::last_os().context(fmt::format("wait for process {}", m_pid));
  }
  if (got == 0) {
    return std::optional<int>();
  }
  record(wait_status);
  return std::optional<int>(m_status);
}

Result<int> ChildProcess::wait() {
  if (m_reaped) {
    return m_status;
  }
  int wait_status = 0;
  pid_t got = 0;
  // A signal handled by this thread can interrupt waitpid although the child has not changed, so
  // EINTR means trying again.
  do {
    got = ::waitpid(m_pid, &wait_status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return Error::last_os().context(fmt::format("wait for process {}", m_pid));
  }
  record(wait_status);
  return m_status;
}

// Looks at least once, even with a limit of zero, and an exit seen in the last look counts
// although the deadline has passed. When time runs out the result is empty and the child keeps
// running; killing it is up to the caller.
Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // waitpid has no time-out; a short sleep between looks costs little for
  // children that run for a moment.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    ZAV_TRY_ASSIGN(std::optional<int> status, try_wait());
    if (status || std::chrono::steady_clock::now() >= deadline) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  // The pid test matters as much as m_reaped: with -1, the second call below would signal every
  // process this user may signal, and with 0 our own group.
  if (m_pid <= 0 || m_reaped) {
    return;
  }
  // The unreaped child keeps its pid, and with it the group id, from being
  // reused, so neither signal can reach a stranger. The child itself is
  // signalled too in case it left the group.
  ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
  (void)wait();
}

// Signals the group without waiting, so the exit status still has to be collected afterwards.
void ChildProcess::signal(int sig) {
  if (m_pid > 0 && !m_reaped) {
    ::kill(-m_pid, sig);
  }
}

// WNOWAIT leaves the ended child unreaped, so its pid stays reserved, the group can still be
// signalled and a later wait still gets the status. m_reaped is not consulted here, so call this
// before the child has been reaped.
zav_core::Status ChildProcess::wait_unreaped() const {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    return Error::last_os().context(fmt::format("wait for process {}", m_pid));
  }
  return zav_core::ok();
}

Result<Captured> run_captured(Command command, const zav_core::Environment& environment,
                              std::chrono::milliseconds limit, size_t max_bytes) {
  using Clock = std::chrono::steady_clock;
  // Taken before the spawn, so starting, reading and exiting all share the one limit.
  const auto deadline = Clock::now() + limit;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  ZAV_TRY_ASSIGN(ChildProcess child, ChildProcess::spawn(command, environment));

  Captured result;
  // Gives back what was read so far, with `status` left unset. The kill comes first so that the
  // child is gone when the caller gets the result.
  auto timed_out = [&] {
    child.kill();
    result.timed_out = true;
    return result;
  };
  auto remaining_ms = [&] {
    // Rounds up because the loop takes 0 as expired: with 0.4 ms left this gives 1, where rounding
    // down would end the run early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  struct Stream {
    Fd* fd;
    std::string* text;
  };
  Stream streams[] = {{&child.out(), &result.out}, {&child.err(), &result.err}};
  char buffer[65536];
  // Ends when both streams are closed, not when the child exits. A grandchild that still holds a
  // write end keeps the loop going until the deadline.
  while (child.out().valid() || child.err().valid()) {
    const int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      return timed_out();
    }
    pollfd fds[2];
    Stream* polled[2];
    nfds_t count = 0;
    // `polled` maps poll slots back to streams: once standard output is closed, standard error
    // moves to slot 0.
    for (auto& stream : streams) {
      if (stream.fd->valid()) {
        fds[count] = pollfd{stream.fd->get(), POLLIN, 0};
        polled[count] = &stream;
        ++count;
      }
    }
    // A result of 0 needs no branch: no slot has events, and the next round finds the time used
    // up.
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Returning here destroys `child`, which kills and reaps it.
      return Error::last_os().context("poll the output of " + command.program.string());
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up or error without POLLIN also goes on to read, which reports the end or the error
      // and so closes the stream.
      if (fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string& text = *polled[i]->text;
        // The cap holds for each stream separately, and bytes beyond it are read and dropped so
        // that the child does not block on a full pipe. With a cap of 100 and 90 bytes held, a
        // read of 30 keeps 10 and later reads keep 0. The text never exceeds the cap, so the
        // subtraction cannot wrap.
        const size_t keep = std::min(static_cast<size_t>(n), max_bytes - text.size());
        text.append(buffer, keep);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // An invalid descriptor is left out of the next poll, and the loop ends once both are
        // invalid. EINTR and EAGAIN leave the stream open for another try.
        polled[i]->fd->reset();
      }
    }
  }

  // Both streams are closed; the child may still be on its way out.
  ZAV_TRY_ASSIGN(std::optional<int> status,
                 child.wait_for(std::chrono::milliseconds(remaining_ms())));
  // Even with no time left wait_for has looked once, so a child that has already exited is not
  // reported as timed out.
  if (!status) {
    return timed_out();
  }
  result.status = status;
  return result;
}

}  // namespace zavd::process
