#pragma once
// A transcript as an immutable list of items kept in shared chunks, so that a
// transcript grown by a few items reuses every chunk of the one before it
// instead of copying a long chat's items again.
//
// A chunk, once in a list, is never changed: a list that grows replaces its
// own last chunk with a new one when it merges small ones, and lists that
// share a chunk only ever read it. So a list can be copied and grown while
// another thread reads the copy it came from. One list object is used from
// one thread at a time; a `const` one from any number.

#include "protocol/live.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace zav_import {

class ItemList {
 public:
  using Item = zav_protocol::live::TranscriptItem;
  using Chunk = std::shared_ptr<const std::vector<Item>>;

  ItemList() = default;
  explicit ItemList(std::vector<Item> items);

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  // The item at `index`, which must be below `size()`.
  const Item& operator[](size_t index) const;

  // Adds `chunk`'s items at the end, sharing the chunk; an empty or null
  // chunk adds nothing.
  void push(Chunk chunk);
  // Adds `items` at the end. When both they and the last chunk are small
  // they become one new chunk, so that a chat read again after every line
  // does not end as thousands of chunks of one item.
  void append(std::vector<Item> items);

  // Copies of the items from `begin` up to `end` (both at most `size()`).
  std::vector<Item> slice(size_t begin, size_t end) const;
  std::vector<Item> to_vector() const { return slice(0, m_size); }

  friend bool operator==(const ItemList& a, const ItemList& b);

 private:
  static constexpr size_t k_small_chunk = 64;

  std::vector<Chunk> m_chunks;
  // The index one past each chunk's last item.
  std::vector<size_t> m_ends;
  size_t m_size = 0;
};

}  // namespace zav_import
