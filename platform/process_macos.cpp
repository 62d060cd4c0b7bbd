/*
 * Arms a new kqueue for one process's exit and returns the queue itself as the descriptor to
 * watch.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int open_exit_watch(pid_t pid) {
  const int queue = ::kqueue();
  if (queue < 0) {
    return -1;
  }
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  struct kevent change {};
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    // close may overwrite errno, so it is kept first.
    const int saved = errno;
    ::close(queue);
    errno = saved;
    return -1;
  }
  return queue;
}

}  // namespace platform
