#include "platform/memory.hpp"

namespace platform {

void return_free_memory() {}

void restart_for_batch(char** /*argv*/) {}

void restart_for_batch_early(char** /*argv*/, char** /*envp*/) {}

bool started_for_batch() { return false; }

void* reserve_large_pages(size_t /*bytes*/) { return nullptr; }

}  // namespace platform
