#include "platform/timers.hpp"

namespace platform {

void wake_on_time() {}

}  // namespace platform
