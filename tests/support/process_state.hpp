#pragma once
// Whether a process the test started (or had started for it) has ended,
// read from /proc: no entry, or a zombie its parent has not reaped yet.
// Tests of what the daemon leaves behind wait on this.

#include <sys/types.h>

namespace zav_test {

bool process_ended(pid_t pid);

}  // namespace zav_test
