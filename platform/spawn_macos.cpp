/*
 * Leaves the closing to the spawn flag, so `spawn_close_others` has nothing to add and a stream
 * the child should keep must be named with `spawn_inherit`.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

int cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) {
    return -1;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

short spawn_flags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

void spawn_close_others(posix_spawn_file_actions_t* /*actions*/) {}

void spawn_inherit(posix_spawn_file_actions_t* actions, int fd) {
  ::posix_spawn_file_actions_addinherit_np(actions, fd);
}

}  // namespace platform
