/*
 * Keeps a short list of parsed transcripts, newest first, under one mutex, and stamps the files
 * they came from. A reader leaves its entry through take_reader and comes back only with the
 * insert that follows a read, which also replaces the thread's older entry.
 */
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

void TranscriptCache::insert(TranscriptKey key, Transcript transcript,
                             std::unique_ptr<zav_import::GrowingTranscript> reader) {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(m_mutex);
    const auto same = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
      return entry.key.thread_id == key.thread_id;
    });
    if (same != m_entries.end()) {
      // Moved out before the erase, so that erasing only destroys an emptied entry while the lock
      // is held.
      dropped.push_back(std::move(*same));
      m_entries.erase(same);
    }
    m_entries.insert(m_entries.begin(),
                     Entry{std::move(key), std::move(transcript), std::move(reader)});
    while (m_entries.size() > k_capacity) {
      dropped.push_back(std::move(m_entries.back()));
      m_entries.pop_back();
    }
  }
  // A long transcript and its reader take a while to free: not under the lock.
}

std::unique_ptr<zav_import::GrowingTranscript> TranscriptCache::take_reader(
    const std::string& thread_id) {
  std::lock_guard lock(m_mutex);
  for (auto& entry : m_entries) {
    if (entry.key.thread_id == thread_id) {
      // The move leaves the entry's pointer null, so a second caller gets none until the next
      // insert.
      return std::move(entry.reader);
    }
  }
  return nullptr;
}

FileStamp stamp_file(const std::string& path) {
  struct stat st {};
  // A path with an embedded zero byte is refused first, because c_str() would end there and stat
  // would describe a different file.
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
