/*
 * Opens a terminal pair, sets its size through the master, and starts a program on the slave with
 * the child's whole setup described in advance as posix_spawn attributes and file actions. The
 * caller's open slave descriptor goes unused, because the child must open the device by path
 * itself to gain it as controlling terminal.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// The three results are written only after every step has worked; a failure closes what was opened
// and leaves them untouched.
int open_pty(int* master, int* slave, std::string* slave_path, unsigned short cols,
             unsigned short rows) {
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) {
    return -1;
  }
  char name[128];
  // grantpt and unlockpt come first: the slave cannot be opened while it is still locked.
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof(name)) != 0) {
    const int saved = errno;
    ::close(m);
    errno = saved;
    return -1;
  }
  const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0 || resize_pty(m, cols, rows) != 0) {
    const int saved = errno;
    if (s >= 0) {
      ::close(s);
    }
    ::close(m);
    errno = saved;
    return -1;
  }
  *master = m;
  *slave = s;
  *slave_path = name;
  return 0;
}

int resize_pty(int master, unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(master, TIOCSWINSZ, &size);
}

int spawn_on_pty(pid_t* pid, int /*slave*/, const std::string& slave_path, const char* path,
                 char* const argv[], char* const envp[], const char* cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // glibc makes the new session before it runs the file actions, so opening
  // the slave (without O_NOCTTY) makes it the controlling terminal.
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  // With a null `cwd` the child stays in our working folder. A relative `path` is looked up after
  // this change.
  if (cwd != nullptr) {
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE too: the daemon ignores it, and an ignored signal survives exec.
  for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE}) {
    sigaddset(&defaults, sig);
  }
  // A blocked signal stays blocked across exec, hence the empty mask.
  sigset_t no_mask;
  sigemptyset(&no_mask);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &no_mask);

  const int rc = ::posix_spawn(pid, path, &actions, &attr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace platform
