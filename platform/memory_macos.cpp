#include "platform/memory.hpp"

namespace platform {

void return_free_memory() {}

}  // namespace platform
