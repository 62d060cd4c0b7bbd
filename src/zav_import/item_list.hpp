#pragma once
// A transcript as an immutable list of items kept in shared chunks, so that a
// transcript grown by a few items reuses every chunk of the one before it
// instead of copying a long chat's items again.
//
// The chunks hang from a tree of small nodes, 32 to a node, each with the
// running item counts of its children. A list owns the nodes along its right
// edge, the only ones that change as it grows, and shares every other node,
// which is full and never changes again. So copying a list copies that edge
// (a few nodes) whatever its length, and growing it by a chunk touches only
// that edge: a transcript grown by a few items costs what was added, not the
// whole chat.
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
  ItemList(const ItemList& other);
  ItemList& operator=(const ItemList& other);
  ItemList(ItemList&& other) noexcept;
  ItemList& operator=(ItemList&& other) noexcept;
  ~ItemList() = default;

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
  static constexpr size_t k_fanout = 32;

  // A leaf holds chunks, any other node holds nodes one level lower; `ends`
  // is the count of items up to the end of each.
  struct Node {
    std::vector<std::shared_ptr<Node>> children;
    std::vector<Chunk> chunks;
    std::vector<size_t> ends;

    size_t count() const { return ends.size(); }
    size_t total() const { return ends.empty() ? 0 : ends.back(); }
    size_t start(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  };

  // A copy of `node` and of the nodes along its right edge, sharing the rest.
  static std::shared_ptr<Node> copy_edge(const Node& node, size_t height);
  // A branch of `height` levels down to a leaf holding `chunk`.
  static std::shared_ptr<Node> branch(Chunk chunk, size_t height);
  static void collect(const Node& node, size_t height, size_t begin, size_t end,
                      std::vector<Item>& out);

  // The leaf at the right edge; the list must not be empty.
  Node& last_leaf();

  std::shared_ptr<Node> m_root;
  // Levels below the root: 0 when the root is a leaf.
  size_t m_height = 0;
  size_t m_size = 0;
};

}  // namespace zav_import
