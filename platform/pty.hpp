#pragma once
// Pseudo-terminals: opening a pair, resizing it, and starting a program on
// its slave side as the leader of a new session whose controlling terminal
// that slave is. Linux does the child's part inside posix_spawn (a session
// leader that opens a terminal takes it as its controlling terminal); macOS
// needs TIOCSCTTY, which posix_spawn cannot issue, so it forks.
//
// Plain system calls: results are 0, or -1 with errno set (spawn_on_pty gives
// the error number itself, as posix_spawn does). Safe from any thread.

#include <sys/types.h>

#include <string>

namespace platform {

// A new pair sized `cols` by `rows`: the master in `*master` and the slave in
// `*slave`, both close-on-exec and neither our controlling terminal, and the
// slave's device path in `*slave_path`.
int open_pty(int* master, int* slave, std::string* slave_path, unsigned short cols,
             unsigned short rows);

// Sets the terminal size (TIOCSWINSZ) through the master; the foreground
// program receives SIGWINCH.
int resize_pty(int master, unsigned short cols, unsigned short rows);

// Starts `path` with `argv` and `envp` in `cwd` on the slave `slave_path`
// (`slave` is our open descriptor for it): the child leads a new session and
// process group (its pid is the group id), has the slave as controlling
// terminal and standard input, output and error, the default disposition of
// SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM and SIGPIPE, an empty
// signal mask, and no other descriptor of ours. 0 with `*pid` set, or the
// error number (a missing `cwd` or program among them).
int spawn_on_pty(pid_t* pid, int slave, const std::string& slave_path, const char* path,
                 char* const argv[], char* const envp[], const char* cwd);

}  // namespace platform
