#pragma once
// Batch page memory: for a process that runs one large import and ends,
// SQLite's buffers for 16 KiB pages come from one region reserved up front,
// which the system is asked to back with large pages. The buffers otherwise
// come from a scan thread's heap in small pages, and on a virtual machine
// each first touch of a small page costs microseconds: a first import of
// 50,000 threads touched some 8,000 of them while it wrote.
//
// The region is handed out as it is needed and never given back: a freed
// buffer waits for the next one, so memory stays at its high-water mark for
// the life of the process. Hence batch runs only; a daemon keeps the
// allocator's own ways. Every other allocation goes to malloc as before.
//
// Threading: SQLite may allocate from any thread; the allocator is safe for
// that.

namespace zav_core::store {

// Installs the batch page memory as SQLite's allocator. Call it once, before
// the first database is opened. Returns false, changing nothing, when no
// region could be reserved (a system without large pages) or SQLite has
// already started.
bool use_batch_page_memory();

// For tests: whether `p` was handed out from the region.
bool from_batch_page_memory(const void* p);

}  // namespace zav_core::store
