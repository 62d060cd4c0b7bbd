#pragma once
// Whether a process the test started (or had started for it) has ended,
// read from /proc: no entry, or a zombie its parent has not reaped yet.
// Tests of what the daemon leaves behind wait on this; memory tests read its
// resident size.

#include <sys/types.h>

#include <string>

namespace zav_test {

bool process_ended(pid_t pid);

// The text of a file under /proc/PID; empty when the process has gone,
// before it is opened or while it is read (the read then fails with ESRCH,
// which a std::ifstream read through an iterator throws as an exception).
std::string proc_text(const std::string& path);

// The process's resident memory in KiB; -1 when it cannot be read.
long resident_kb(pid_t pid);

}  // namespace zav_test
