#include "zav_import/growing_transcript.hpp"

#include "zav_core/error.hpp"
#include "zav_import/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zav_import {

namespace {

constexpr size_t k_block = 4096;
// New bytes are read at most this much at a time, and no more than the file
// was seen to hold beyond what is read (at least a block): a read after a
// small append then neither fills nor maps a large buffer.
constexpr size_t k_read_size = 256 * 1024;

// Fills `out` with `n` bytes at `offset`; false when the file is shorter.
zav_core::Result<bool> read_exactly(util::File& file, uint64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t filled = 0;
  while (filled < n) {
    ZAV_TRY_ASSIGN(const size_t got,
                   file.read_at(out.data() + filled, n - filled, offset + filled));
    if (got == 0) {
      return false;
    }
    filled += got;
  }
  return true;
}

}  // namespace

zav_core::Result<ItemList> GrowingTranscript::read() {
  auto opened = util::File::open(m_path);
  if (!opened.ok()) {
    m_lines.reset();
    return std::move(opened).error();
  }
  util::File file = std::move(opened).value();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    m_lines.reset();
    return zav_core::Error::last_os();
  }
  // A file that did not grow was rewritten or only touched: read whole.
  bool resume = m_lines && st.st_dev == m_device && st.st_ino == m_inode &&
                static_cast<uint64_t>(st.st_size) > m_seen;
  if (resume) {
    std::string block;
    auto same = read_exactly(file, m_offset - m_last_block.size(), m_last_block.size(), block);
    resume = same.ok() && *same && block == m_last_block;
  }
  if (!resume) {
    m_lines = m_start();
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_offset = 0;
  }
  m_resumed_at = m_offset;
  // Out of the member until the read is done, so that after a failure a
  // half-fed parser is never carried on.
  auto lines = std::move(m_lines);
  util::LineParser parser;
  std::string buffer;
  // The file offset of `buffer`'s first byte, and the start of its first
  // line not taken in.
  uint64_t base = m_offset;
  size_t begin = 0;
  while (true) {
    buffer.erase(0, begin);
    base += begin;
    begin = 0;
    const size_t kept = buffer.size();
    const uint64_t at = base + kept;
    const auto size = static_cast<uint64_t>(st.st_size);
    const size_t want =
        static_cast<size_t>(std::clamp<uint64_t>(size > at ? size - at : 0, k_block, k_read_size));
    buffer.resize(kept + want);
    ZAV_TRY_ASSIGN(const size_t got, file.read_at(buffer.data() + kept, want, at));
    buffer.resize(kept + got);
    if (got == 0) {
      break;
    }
    size_t scanned = kept;
    while (const void* nl = std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned)) {
      const auto end = static_cast<size_t>(static_cast<const char*>(nl) - buffer.data());
      lines->feed(std::string_view(buffer).substr(begin, end - begin), parser);
      begin = end + 1;
      scanned = begin;
    }
  }
  ItemList items = lines->items(buffer, parser);
  m_offset = base;
  m_seen = base + buffer.size();
  const size_t block_size = static_cast<size_t>(std::min<uint64_t>(k_block, m_offset));
  ZAV_TRY_ASSIGN(const bool whole,
                 read_exactly(file, m_offset - block_size, block_size, m_last_block));
  // A file cut short while it was read is read whole next time.
  if (whole) {
    m_lines = std::move(lines);
  }
  return items;
}

}  // namespace zav_import
