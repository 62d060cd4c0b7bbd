#include "zavd/transcripts/transcript_cache.hpp"

#include "platform/fs.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace zavd::transcripts {

Transcript TranscriptCache::lookup(const TranscriptKey& key) const {
  std::lock_guard lock(m_mutex);
  for (const auto& entry : m_entries) {
    if (entry.key == key) {
      return entry.transcript;
    }
  }
  return nullptr;
}

void TranscriptCache::insert(TranscriptKey key, Transcript transcript) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_entries,
                [&](const Entry& entry) { return entry.key.thread_id == key.thread_id; });
  m_entries.insert(m_entries.begin(), Entry{std::move(key), std::move(transcript)});
  if (m_entries.size() > k_capacity) {
    m_entries.erase(m_entries.begin() + k_capacity, m_entries.end());
  }
}

FileStamp stamp_file(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return {};
  }
  FileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  const timespec modified = platform::modification_time(st);
  if (modified.tv_sec >= 0) {
    stamp.mtime_sec = static_cast<uint64_t>(modified.tv_sec);
    stamp.mtime_nsec = static_cast<uint32_t>(modified.tv_nsec);
  }
  return stamp;
}

}  // namespace zavd::transcripts
