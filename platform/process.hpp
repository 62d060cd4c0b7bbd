#pragma once
// Waiting for a child process to end without a thread per child: a
// descriptor that becomes readable once the process has exited, for the
// event loop to watch. Linux gives a pidfd; macOS a kqueue armed for the
// process's exit.

#include <sys/types.h>

namespace platform {

// A new close-on-exec descriptor that turns readable when `pid` (our own
// child) exits; -1 with errno set when the system cannot make one. The
// process is not reaped: the caller still waits for it.
int open_exit_watch(pid_t pid);

}  // namespace platform
