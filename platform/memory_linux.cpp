#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace platform
