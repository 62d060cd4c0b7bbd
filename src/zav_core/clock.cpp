#include "zav_core/clock.hpp"

namespace zav_core {

int64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace zav_core
