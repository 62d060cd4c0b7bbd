#pragma once
// Starting child processes with posix_spawn so that a child inherits only the
// descriptors it is handed. Linux makes a pipe close-on-exec as it is created
// (pipe2). macOS has no pipe2: there a pipe is marked just after it is made,
// and every spawn also closes in the child each descriptor its file actions do
// not name (POSIX_SPAWN_CLOEXEC_DEFAULT), which covers whatever a concurrent
// spawn let slip through in between.

#include <spawn.h>

namespace platform {

// Makes a pipe, read end in fds[0], whose both ends are close-on-exec.
// Returns 0, or -1 with errno set.
int cloexec_pipe(int fds[2]);

// Flags to add to a spawn's own: POSIX_SPAWN_CLOEXEC_DEFAULT on macOS, none
// elsewhere.
short spawn_flags();

// Has the child keep our descriptor `fd` (a standard stream it inherits as it
// is). Only macOS needs it, where `spawn_flags` would close it; nothing
// elsewhere.
void spawn_inherit(posix_spawn_file_actions_t* actions, int fd);

// Has the child close every descriptor above 2 that its file actions do not
// name, close-on-exec or not: `posix_spawn_file_actions_addclosefrom_np`
// here; on macOS `spawn_flags` already does it.
void spawn_close_others(posix_spawn_file_actions_t* actions);

}  // namespace platform
