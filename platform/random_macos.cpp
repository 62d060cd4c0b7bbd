/*
 * Fills the buffer with arc4random_buf, which reports no failure, hence true.
 */
#include "platform/random.hpp"

#include <stdlib.h>

namespace platform {

bool fill_random(void* out, std::size_t size) {
  ::arc4random_buf(out, size);
  return true;
}

}  // namespace platform
