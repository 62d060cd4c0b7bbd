/*
 * Gives inert answers to the heap calls: nothing done, false or null.
 */
#include "platform/memory.hpp"

namespace platform {

void return_free_memory() {}

bool set_heap_for_batch() { return false; }

void prepare_thread_heap() {}

void* reserve_large_pages(size_t /*bytes*/) { return nullptr; }

}  // namespace platform
