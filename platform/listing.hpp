#pragma once
// Looking at other processes: the program a process runs, whether it still
// runs, the whole process table, and where lsof lives. On macOS `ps` already
// gives the executable's path in `comm` and lsof sits in /usr/sbin; Linux's
// `ps` gives a 15-character task name there, so the path is read from /proc,
// and Debian keeps lsof in /usr/bin. Linux's /proc also answers what `ps`
// would, without starting a program for each question: on a machine busy
// with other processes each start of `ps` costs tens of milliseconds.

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

// Whether `pid` still runs, as `ps -o stat= -p pid` would tell: false when
// `ps` would list nothing (no such process; a thread's id is not a
// process's) or a zombie ("Z"), true for any other state. None when it
// cannot be read here (macOS, or no /proc): ask `ps` then.
std::optional<bool> process_alive(uint32_t pid);

// One process as `ps -axww -o pid=,ppid=,etime=,rss=,comm=` and
// `ps -axww -o pid=,args=` print it in a UTF-8 locale.
struct ProcessRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  // Whole seconds since it started.
  uint64_t elapsed = 0;
  // Resident memory in KiB.
  uint64_t rss = 0;
  // The task name.
  std::string comm;
  // The command line, its arguments joined by single blanks (a line break
  // in one is a blank too); "[comm]" when it has none (a kernel thread, a
  // zombie), with " <defunct>" after a zombie's.
  std::string args;
};

// Every process of the machine, in no particular order, both texts escaped
// as `ps` escapes them in a UTF-8 locale (characters that do not print and
// bytes that are not UTF-8 become "?", controls after such a byte "."). Like
// `ps`, it may leave out a process that ends while the table is read. None
// when it cannot be read here (macOS, or no /proc): run `ps` then.
std::optional<std::vector<ProcessRow>> list_processes();

// The lsof programs to try, in order; the first that starts is used.
std::vector<std::string> lsof_programs();

}  // namespace platform
