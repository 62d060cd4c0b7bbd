/*
 * Pipes are close-on-exec from creation, so no spawn flag or inherit action is needed; only
 * `spawn_close_others` adds a file action.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

int cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

short spawn_flags() { return 0; }

void spawn_close_others(posix_spawn_file_actions_t* actions) {
  ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

void spawn_inherit(posix_spawn_file_actions_t* /*actions*/, int /*fd*/) {}

}  // namespace platform
