#include "zav_import/item_list.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zav_import {

ItemList::ItemList(std::vector<Item> items) {
  push(std::make_shared<const std::vector<Item>>(std::move(items)));
}

const ItemList::Item& ItemList::operator[](size_t index) const {
  const auto chunk =
      static_cast<size_t>(std::upper_bound(m_ends.begin(), m_ends.end(), index) - m_ends.begin());
  const size_t start = chunk == 0 ? 0 : m_ends[chunk - 1];
  return (*m_chunks[chunk])[index - start];
}

void ItemList::push(Chunk chunk) {
  if (!chunk || chunk->empty()) {
    return;
  }
  m_size += chunk->size();
  m_ends.push_back(m_size);
  m_chunks.push_back(std::move(chunk));
}

void ItemList::append(std::vector<Item> items) {
  if (items.empty()) {
    return;
  }
  if (!m_chunks.empty() && m_chunks.back()->size() < k_small_chunk &&
      items.size() < k_small_chunk) {
    // The last chunk may be shared with other lists: it is copied, not grown.
    std::vector<Item> merged = *m_chunks.back();
    std::move(items.begin(), items.end(), std::back_inserter(merged));
    m_size -= m_chunks.back()->size();
    m_chunks.pop_back();
    m_ends.pop_back();
    items = std::move(merged);
  }
  push(std::make_shared<const std::vector<Item>>(std::move(items)));
}

std::vector<ItemList::Item> ItemList::slice(size_t begin, size_t end) const {
  std::vector<Item> out;
  if (begin >= end) {
    return out;
  }
  out.reserve(end - begin);
  auto chunk =
      static_cast<size_t>(std::upper_bound(m_ends.begin(), m_ends.end(), begin) - m_ends.begin());
  size_t at = begin;
  while (at < end) {
    const size_t start = chunk == 0 ? 0 : m_ends[chunk - 1];
    const size_t stop = std::min(end, m_ends[chunk]);
    const auto& items = *m_chunks[chunk];
    out.insert(out.end(), items.begin() + static_cast<std::ptrdiff_t>(at - start),
               items.begin() + static_cast<std::ptrdiff_t>(stop - start));
    at = stop;
    ++chunk;
  }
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
