#include "zav_store/page_memory.hpp"

#include "platform/memory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zav_core::store {

namespace {

// Room for far more buffers than any cache here holds (a large import's is
// 64 MiB); only what is touched costs memory.
constexpr size_t k_region_bytes = size_t{1} << 30;
constexpr size_t k_page = 16384;
// Past the page, SQLite keeps a few hundred bytes of its own per buffer.
constexpr size_t k_room_past_page = 1024;
constexpr size_t k_buffer = k_page + k_room_past_page;
// What malloc's alignment promises, which SQLite relies on.
constexpr size_t k_align = 16;
static_assert(k_buffer % k_align == 0);

struct FreeBuffer {
  FreeBuffer* next;
};

struct Region {
  std::mutex mutex;
  char* start = nullptr;
  char* end = nullptr;
  char* unused = nullptr;  // the part never handed out yet
  FreeBuffer* freed = nullptr;
};

Region& region() {
  static Region r;
  return r;
}

bool in_region(const void* p) {
  const Region& r = region();
  const auto* c = static_cast<const char*>(p);
  return r.start != nullptr && c >= r.start && c < r.end;
}

// A page buffer from the region; null when it is all in use.
void* take_buffer() {
  Region& r = region();
  std::lock_guard lock(r.mutex);
  if (r.freed != nullptr) {
    FreeBuffer* b = r.freed;
    r.freed = b->next;
    return b;
  }
  if (static_cast<size_t>(r.end - r.unused) < k_buffer) {
    return nullptr;
  }
  void* b = r.unused;
  r.unused += k_buffer;
  return b;
}

void give_back(void* p) {
  Region& r = region();
  std::lock_guard lock(r.mutex);
  auto* b = static_cast<FreeBuffer*>(p);
  b->next = r.freed;
  r.freed = b;
}

bool is_page_sized(int n) {
  return n >= static_cast<int>(k_page) && n <= static_cast<int>(k_buffer);
}

void* allocate(int n) {
  if (n <= 0) {
    return nullptr;
  }
  if (is_page_sized(n)) {
    if (void* b = take_buffer()) {
      return b;
    }
  }
  return std::malloc(static_cast<size_t>(n));
}

void release(void* p) {
  if (in_region(p)) {
    give_back(p);
  } else {
    std::free(p);
  }
}

int size_of(void* p) {
  if (p == nullptr) {
    return 0;
  }
  if (in_region(p)) {
    return static_cast<int>(k_buffer);
  }
#ifdef __GLIBC__
  return static_cast<int>(::malloc_usable_size(p));
#else
  return 0;  // unreachable: the region exists only on glibc systems
#endif
}

void* reallocate(void* p, int n) {
  if (!in_region(p)) {
    return std::realloc(p, static_cast<size_t>(n));
  }
  if (n > 0 && static_cast<size_t>(n) <= k_buffer) {
    return p;
  }
  void* moved = allocate(n);
  if (moved != nullptr) {
    std::memcpy(moved, p, std::min(k_buffer, static_cast<size_t>(n)));
    give_back(p);
  }
  return moved;
}

int round_up(int n) {
  return (n + static_cast<int>(k_align) - 1) & ~(static_cast<int>(k_align) - 1);
}

int start(void*) { return SQLITE_OK; }

void stop(void*) {}

}  // namespace

bool use_batch_page_memory() {
  Region& r = region();
  if (r.start != nullptr) {
    return false;
  }
  auto* start_at = static_cast<char*>(platform::reserve_large_pages(k_region_bytes));
  if (start_at == nullptr) {
    return false;
  }
  // In place before SQLite can call in; nothing else runs yet.
  r.start = start_at;
  r.unused = start_at;
  r.end = start_at + k_region_bytes;
  static const sqlite3_mem_methods methods = {
      allocate, release, reallocate, size_of, round_up, start, stop, nullptr,
  };
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
    // SQLite has started. The reservation stays, untouched, costing nothing.
    r.start = r.end = r.unused = nullptr;
    return false;
  }
  return true;
}

bool from_batch_page_memory(const void* p) { return in_region(p); }

}  // namespace zav_core::store
