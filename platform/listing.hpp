#pragma once
// Looking at other processes: the program a process runs, and where lsof
// lives. On macOS `ps` already gives the executable's path in `comm` and lsof
// sits in /usr/sbin; Linux's `ps` gives a 15-character task name there, so the
// path is read from /proc, and Debian keeps lsof in /usr/bin.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The path of the executable that `pid` runs, where the system tells it
// better than `ps`'s comm column; none when it cannot be read (a process of
// another user, one that has gone, a kernel thread) or when `ps` already
// gives it. A program replaced on disk since it started is still named by
// its old path.
std::optional<std::string> process_executable(uint32_t pid);

// The lsof programs to try, in order; the first that starts is used.
std::vector<std::string> lsof_programs();

}  // namespace platform
