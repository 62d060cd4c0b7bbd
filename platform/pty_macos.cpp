/*
 * Opens and sizes terminal pairs, and starts a program by fork, because the child has to claim the
 * slave with an ioctl between setsid and exec. A close-on-exec pipe links the two processes: the
 * parent blocks reading it until exec closes the child's end or the child writes its error number.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

int open_pty(int* master, int* slave, std::string* slave_path, unsigned short cols,
             unsigned short rows) {
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) {
    return -1;
  }
  // macOS has no ptsname_r before 13.4; ptsname's buffer is per thread there.
  const char* name = nullptr;
  if (set_cloexec(m) != 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 ||
      (name = ::ptsname(m)) == nullptr) {
    const int saved = errno;
    ::close(m);
    errno = saved;
    return -1;
  }
  // Copied at once, since another ptsname call on this thread could overwrite the buffer.
  std::string path = name;
  const int s = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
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
  *slave_path = std::move(path);
  return 0;
}

int resize_pty(int master, unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(master, TIOCSWINSZ, &size);
}

int spawn_on_pty(pid_t* pid, int slave, const std::string& /*slave_path*/, const char* path,
                 char* const argv[], char* const envp[], const char* cwd) {
  // The child reports a failure before exec through this pipe; exec closes it.
  int report[2];
  if (::pipe(report) != 0) {
    return errno;
  }
  set_cloexec(report[0]);
  set_cloexec(report[1]);
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  const pid_t child = ::fork();
  if (child < 0) {
    const int saved = errno;
    ::close(report[0]);
    ::close(report[1]);
    return saved;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE}) {
      ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // setsid comes first because only a session leader can take a controlling terminal. The chain
    // stops at the first failure, so errno belongs to that call.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, 0) < 0 ||
        ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0 || (cwd != nullptr && ::chdir(cwd) != 0)) {
      err = errno;
    } else {
      // This also closes `slave` when it is above 2, its copies on 0 to 2 being enough; the report
      // pipe's write end must stay open until exec.
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != report[1]) {
          ::close(static_cast<int>(fd));
        }
      }
      ::execve(path, argv, envp);
      err = errno;
    }
    (void)::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof(err));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the child failed; end of file gives 0 bytes and means exec went through.
  if (got == static_cast<ssize_t>(sizeof(err))) {
    int status;
    // Reaps the failed child, which would otherwise stay a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

}  // namespace platform
