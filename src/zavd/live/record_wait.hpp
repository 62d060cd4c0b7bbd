#pragma once
// Waiting for a harness to write a record to its session file. claude
// appends a turn's last records (the tool result, the final message) to its
// file moments after it prints the turn's "result", so the re-import after
// such a turn first waits, for a bounded time, until the file holds the last
// record the driver saw; otherwise clients told the transcript changed would
// read it without the turn's end.
//
// Threading: `wait_record_written` runs on any task and does its file work
// on the blocking pool; `RecordSearch` blocks and is used by one thread at a
// time.

#include "zavd/drivers/driver.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::live {

// How long a re-import waits for the record at most, and how often it looks.
inline constexpr std::chrono::milliseconds k_record_wait{2000};
inline constexpr std::chrono::milliseconds k_record_look{25};

// Looks for one record in one session file: "{session_id}.jsonl" in a folder
// right under one of `roots` (claude keeps a folder per project). Each look
// after the first reads only what the file gained since.
class RecordSearch {
 public:
  enum class Found { written, not_yet, no_file };

  RecordSearch(std::vector<std::filesystem::path> roots, drivers::SessionRecord record);
  Found look();

 private:
  std::vector<std::filesystem::path> m_roots;
  drivers::SessionRecord m_record;
  std::optional<std::filesystem::path> m_file;
  uint64_t m_read_to = 0;
};

// Completes once the session file of `record` holds it, or holds it not
// after `limit`, or there is no such file under the roots of `source`'s
// importer.
boost::asio::awaitable<void> wait_record_written(std::shared_ptr<state::AppState> state,
                                                 zav_protocol::types::ImportSource source,
                                                 drivers::SessionRecord record,
                                                 std::chrono::milliseconds limit = k_record_wait);

}  // namespace zavd::live
