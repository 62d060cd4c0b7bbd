#pragma once
// The parsed transcripts of the last threads read, so that a client paging
// through a long transcript does not make the harness's files be parsed again
// for every page.
//
// An entry is keyed by the thread id, the thread's updatedAt and the stamps
// (size and modification time) of the thread's data files; it is used only
// while all of them are unchanged. Entries are kept newest insert first, at
// most eight, one per thread; a hit does not move its entry, so a thread
// falls out after eight newer inserts of other threads whether or not it was
// read meanwhile. A stale entry is not removed, only no longer found.
//
// An entry may also keep the reader its transcript came from, for a source
// whose session file only grows: once the file changed, the next read takes
// that reader out of the entry and parses only what was appended, and the
// grown transcript shares the items of the one before.
//
// Safe for concurrent use: every operation holds the cache's mutex, which is
// never held while a transcript loads. Transcripts are shared read-only; a
// kept reader belongs to one read at a time, the one that took it.

#include "zav_import/growing_transcript.hpp"
#include "zav_import/item_list.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zavd::transcripts {

// The state of one data file: its size and its modification time in
// nanoseconds since the epoch (seconds and the rest kept apart). A file whose
// status cannot be read stamps as all zero, as does a time before the epoch.
struct FileStamp {
  uint64_t size = 0;
  uint64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

using Transcript = std::shared_ptr<const zav_import::ItemList>;

// What a cached transcript was read from.
struct TranscriptKey {
  std::string thread_id;
  int64_t updated_at = 0;
  std::vector<FileStamp> stamps;

  friend bool operator==(const TranscriptKey&, const TranscriptKey&) = default;
};

class TranscriptCache {
 public:
  static constexpr size_t k_capacity = 8;

  // The transcript of the first entry, from the newest, whose key equals
  // `key` in every part; none otherwise.
  Transcript lookup(const TranscriptKey& key) const;
  // Drops any entry of the same thread, puts this one first and keeps the
  // eight newest. `reader`, when given, is what `transcript` was read with.
  void insert(TranscriptKey key, Transcript transcript,
              std::unique_ptr<zav_import::GrowingTranscript> reader = nullptr);
  // The reader kept with the thread's entry, taken out of it (the entry and
  // its transcript stay); none when there is none, or another read took it.
  std::unique_ptr<zav_import::GrowingTranscript> take_reader(const std::string& thread_id);

 private:
  struct Entry {
    TranscriptKey key;
    Transcript transcript;
    std::unique_ptr<zav_import::GrowingTranscript> reader;
  };

  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

// The stamp of the file at `path`, symbolic links followed.
FileStamp stamp_file(const std::string& path);

}  // namespace zavd::transcripts
