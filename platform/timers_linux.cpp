#include "platform/timers.hpp"

#include <sys/prctl.h>

namespace platform {

void wake_on_time() {
  // One nanosecond, the least the kernel takes (0 would mean the default).
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace platform
