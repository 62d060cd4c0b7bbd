#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

// A sanitizer brings an allocator of its own, which the settings below
// would not reach and whose layout they must not assume.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAV_GLIBC_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZAV_GLIBC_HEAP 0
#endif
#endif
#if !defined(ZAV_GLIBC_HEAP) && defined(__GLIBC__)
#define ZAV_GLIBC_HEAP 1
#endif
#if !defined(ZAV_GLIBC_HEAP)
#define ZAV_GLIBC_HEAP 0
#endif

namespace platform {

#if ZAV_GLIBC_HEAP
namespace {

// glibc places each arena of its own (every one but the program break's)
// at the start of a reservation aligned to its largest size, 64 MiB on
// 64-bit systems, with the arena's header first.
constexpr uintptr_t k_arena_span = uintptr_t{64} << 20;
constexpr uintptr_t k_large_page = uintptr_t{2} << 20;
// An arena whose first allocation lies this close to its start is new.
constexpr uintptr_t k_new_arena = uintptr_t{64} << 10;
// A heap that grows by 10 MiB, so that an arena's first growth comes after
// the 2 MiB held below plus what a scan thread usually needs; six arenas,
// so that eight scan threads seldom wait on one another's allocations
// without each keeping idle megabytes.
constexpr int k_top_pad = 10 << 20;
constexpr int k_arenas = 6;

std::atomic<bool> g_batch{false};
// The last of the held blocks below, so that none looks unused.
std::atomic<void*> g_held{nullptr};

}  // namespace
#endif

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

bool set_heap_for_batch() {
#if ZAV_GLIBC_HEAP
  if (::mallopt(M_ARENA_MAX, k_arenas) == 1 && ::mallopt(M_TOP_PAD, k_top_pad) == 1) {
    g_batch.store(true, std::memory_order_relaxed);
    return true;
  }
#endif
  return false;
}

void prepare_thread_heap() {
#if ZAV_GLIBC_HEAP
  thread_local bool done = false;
  if (done || !g_batch.load(std::memory_order_relaxed)) {
    return;
  }
  done = true;
  void* probe = std::malloc(1);
  const auto at = reinterpret_cast<uintptr_t>(probe);
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  // The program break's heap lies below the mapped ones and is left alone.
  if (probe == nullptr || at < brk) {
    std::free(probe);
    return;
  }
  const uintptr_t start = at & ~(k_arena_span - 1);
  if (::madvise(reinterpret_cast<void*>(start), k_arena_span, MADV_HUGEPAGE) == 0 &&
      at - start < k_new_arena) {
    // Held for the life of the process: the thread's later allocations then
    // begin on the arena's second large page, the first that has no small
    // pages yet. Taken from the arena's top, which the setting above keeps
    // larger than this.
    g_held.store(std::malloc(k_large_page - (at - start)), std::memory_order_relaxed);
  }
  std::free(probe);
#endif
}

void* reserve_large_pages(size_t bytes) {
  void* region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    return nullptr;
  }
  // Systems that leave large pages to madvise (the usual setting) need the
  // advice; without it the region would only be small pages.
  if (::madvise(region, bytes, MADV_HUGEPAGE) != 0) {
    ::munmap(region, bytes);
    return nullptr;
  }
  return region;
}

}  // namespace platform
