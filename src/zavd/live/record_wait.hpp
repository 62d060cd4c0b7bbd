#pragma once
// Waiting for a harness to write a record to its session file. claude
// appends a turn's last records (the tool result, the final message) to its
// file moments after it prints the turn's "result", so the re-import after
// such a turn first waits, for a bounded time, until the file holds the last
// record the driver saw; otherwise clients told the transcript changed would
// read it without the turn's end. A record later than that is still watched
// for a while, so that one more re-import reads it.
//
// Threading: `look_until` runs on any task, sleeps on the state's clock and
// does its file work on the blocking pool; `RecordSearch` blocks and is used
// by one thread at a time.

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
// After that, how long (from the first look) the record is still watched for,
// and how often it is looked for meanwhile.
inline constexpr std::chrono::milliseconds k_record_watch{30000};
inline constexpr std::chrono::milliseconds k_record_late_look{250};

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

// The search for `record` in the session files of `source`'s importer; none
// when the record cannot be looked for: an empty id, a session id that would
// leave its folder, or no importer.
std::shared_ptr<RecordSearch> record_search(state::AppState& state,
                                            zav_protocol::types::ImportSource source,
                                            drivers::SessionRecord record);

// Looks with `search` every `every` until the record is written, there is no
// session file, or the state's clock reads `deadline`; gives the last look's
// finding, so not_yet when the deadline came first. A look that could not
// run reads as no_file. `search` is used by this task alone meanwhile.
boost::asio::awaitable<RecordSearch::Found> look_until(
    std::shared_ptr<state::AppState> state, std::shared_ptr<RecordSearch> search,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds every);

}  // namespace zavd::live
