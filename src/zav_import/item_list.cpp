/*
 * Keeps a long sequence of items as shared, unchanging chunks under a tree whose leaves all lie at
 * the same depth, so that copying a list and appending to it stay cheap. Each node's `ends` holds
 * running item counts, which lookups and slices search to find their way down. Only the nodes on
 * the right edge are ever changed, and a copy gets its own right edge while sharing everything
 * left of it. An append therefore never shows in another list. An empty list has no root.
 */
#include "zav_import/item_list.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace zav_import {

ItemList::ItemList(std::vector<Item> items) {
  push(std::make_shared<const std::vector<Item>>(std::move(items)));
}

ItemList::ItemList(const ItemList& other)
    : m_root(other.m_root ? copy_edge(*other.m_root, other.m_height) : nullptr),
      m_height(other.m_height),
      m_size(other.m_size) {}

ItemList& ItemList::operator=(const ItemList& other) {
  if (this != &other) {
    *this = ItemList(other);
  }
  return *this;
}

// Height and size are zeroed along with the root that moves away, so the source is left as a valid
// empty list.
ItemList::ItemList(ItemList&& other) noexcept
    : m_root(std::move(other.m_root)),
      m_height(std::exchange(other.m_height, 0)),
      m_size(std::exchange(other.m_size, 0)) {}

ItemList& ItemList::operator=(ItemList&& other) noexcept {
  m_root = std::move(other.m_root);
  m_height = std::exchange(other.m_height, 0);
  m_size = std::exchange(other.m_size, 0);
  return *this;
}

// Copying a node copies its pointers, so children and chunks stay shared; only the last child is
// then replaced by a copy of its own. A tree of height 2 costs three new nodes, however many items
// it holds.
std::shared_ptr<ItemList::Node> ItemList::copy_edge(const Node& node, size_t height) {
  auto copy = std::make_shared<Node>(node);
  if (height > 0) {
    copy->children.back() = copy_edge(*node.children.back(), height - 1);
  }
  return copy;
}

// Wraps the chunk in a leaf and then in `height` single-child parents, so that the new leaf lies
// as deep as the existing ones. Height 2 gives three nodes, each with `ends` {n}.
std::shared_ptr<ItemList::Node> ItemList::branch(Chunk chunk, size_t height) {
  const size_t n = chunk->size();
  auto node = std::make_shared<Node>();
  node->chunks.push_back(std::move(chunk));
  node->ends.push_back(n);
  for (; height > 0; --height) {
    auto parent = std::make_shared<Node>();
    parent->children.push_back(std::move(node));
    parent->ends.push_back(n);
    node = std::move(parent);
  }
  return node;
}

ItemList::Node& ItemList::last_leaf() {
  Node* node = m_root.get();
  for (size_t h = m_height; h > 0; --h) {
    node = node->children.back().get();
  }
  return *node;
}

// Needs an index below the size; nothing checks it, and an empty list has no root to start from.
const ItemList::Item& ItemList::operator[](size_t index) const {
  const Node* node = m_root.get();
  for (size_t h = m_height;; --h) {
    // The first end greater than the index names the child: with `ends` {3, 5}, index 3 picks
    // child 1 and becomes 0 within it.
    const auto i = static_cast<size_t>(
        std::upper_bound(node->ends.begin(), node->ends.end(), index) - node->ends.begin());
    index -= node->start(i);
    if (h == 0) {
      return (*node->chunks[i])[index];
    }
    node = node->children[i].get();
  }
}

void ItemList::push(Chunk chunk) {
  if (!chunk || chunk->empty()) {
    return;
  }
  const size_t n = chunk->size();
  if (!m_root) {
    m_root = branch(std::move(chunk), 0);
    m_height = 0;
    m_size = n;
    return;
  }
  // The right edge, root first: sixteen levels of 32 hold more chunks than
  // memory could.
  std::array<Node*, 16> edge{};
  Node* node = m_root.get();
  for (size_t depth = 0;; ++depth) {
    edge[depth] = node;
    if (depth == m_height) {
      break;
    }
    node = node->children.back().get();
  }
  // The lowest node of the edge with room takes the chunk, or a branch down
  // to it; above it, each node's last count grows.
  size_t room = m_height + 1;
  // Searched from the leaf upwards, so the tree fills its lowest nodes before it widens higher up;
  // if all are full, `room` keeps its starting value, one past the leaf's depth.
  for (size_t depth = m_height + 1; depth-- > 0;) {
    if (edge[depth]->count() < k_fanout) {
      room = depth;
      break;
    }
  }
  // The whole edge is full, so the tree grows at the top: the old root becomes the first child and
  // a branch of equal height the second, which keeps all leaves level.
  if (room > m_height) {
    auto root = std::make_shared<Node>();
    root->children.push_back(std::move(m_root));
    root->ends.push_back(m_size);
    root->children.push_back(branch(std::move(chunk), m_height));
    root->ends.push_back(m_size + n);
    m_root = std::move(root);
    ++m_height;
  } else {
    // Nodes above `room` gain no entry, as the new items fall within their last child. Full nodes
    // below it are left alone and drop off the right edge, never to change again.
    for (size_t depth = 0; depth < room; ++depth) {
      edge[depth]->ends.back() += n;
    }
    Node& at = *edge[room];
    // Taken before the new entry is added, since it builds on the node's total so far.
    const size_t end = at.total() + n;
    if (room == m_height) {
      at.chunks.push_back(std::move(chunk));
    } else {
      // The node at `room` has height m_height - room, and its child one less: with height 2 and
      // room at the root, the branch has height 1.
      at.children.push_back(branch(std::move(chunk), m_height - room - 1));
    }
    at.ends.push_back(end);
  }
  m_size += n;
}

void ItemList::append(std::vector<Item> items) {
  if (items.empty()) {
    return;
  }
  if (m_root) {
    Node& leaf = last_leaf();
    // Merging two small pieces keeps a list that grows item by item from getting one chunk per
    // item; the size limit on both bounds what each append copies.
    if (leaf.chunks.back()->size() < k_small_chunk && items.size() < k_small_chunk) {
      // The last chunk may be shared with other lists: it is copied, not grown.
      const size_t added = items.size();
      std::vector<Item> merged = *leaf.chunks.back();
      std::move(items.begin(), items.end(), std::back_inserter(merged));
      leaf.chunks.back() = std::make_shared<const std::vector<Item>>(std::move(merged));
      // The merged items lengthen the last chunk without adding an entry anywhere, so the last
      // count of every node on the right edge, leaf included, grows by the same amount.
      Node* node = m_root.get();
      for (size_t h = m_height;; --h) {
        node->ends.back() += added;
        if (h == 0) {
          break;
        }
        node = node->children.back().get();
      }
      m_size += added;
      return;
    }
  }
  push(std::make_shared<const std::vector<Item>>(std::move(items)));
}

// `begin` and `end` count from the node's own first item. With `ends` {3, 5, 9} and the range 4 to
// 7, entry 1 gives its items 1 to 2 and entry 2 its items 0 to 2. An `end` past the node's total
// is cut to it.
void ItemList::collect(const Node& node, size_t height, size_t begin, size_t end,
                       std::vector<Item>& out) {
  for (auto i = static_cast<size_t>(std::upper_bound(node.ends.begin(), node.ends.end(), begin) -
                                    node.ends.begin());
       i < node.count() && node.start(i) < end; ++i) {
    const size_t start = node.start(i);
    const size_t from = std::max(begin, start) - start;
    const size_t to = std::min(end, node.ends[i]) - start;
    if (height == 0) {
      const auto& items = *node.chunks[i];
      out.insert(out.end(), items.begin() + static_cast<std::ptrdiff_t>(from),
                 items.begin() + static_cast<std::ptrdiff_t>(to));
    } else {
      collect(*node.children[i], height - 1, from, to, out);
    }
  }
}

std::vector<ItemList::Item> ItemList::slice(size_t begin, size_t end) const {
  std::vector<Item> out;
  // Also keeps an empty range on an empty list from reaching the missing root; any other range
  // needs a list that holds items.
  if (begin >= end) {
    return out;
  }
  out.reserve(end - begin);
  collect(*m_root, m_height, begin, end, out);
  return out;
}

bool operator==(const ItemList& a, const ItemList& b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Chunk boundaries differ between a grown list and a whole read.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace zav_import
