/*
 * Finds out whether a turn's last record has reached its session file, so that a re-import can
 * wait for it. A search is made from an importer's paths, and each look runs on the blocking pool
 * and reads only what was added since the look before. The search remembers its file and read
 * position, so a second wait with the same search goes on where the first stopped. Looks must not
 * overlap; the loop awaits each one before the next.
 */
#include "zavd/live/record_wait.hpp"

#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/sleep.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

namespace zavd::live {

namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

// A record is the file's last line or near it; a very long tool output
// before it is not read in whole on the first look.
constexpr uint64_t k_first_look_bytes = 4 * 1024 * 1024;

}  // namespace

RecordSearch::RecordSearch(std::vector<fs::path> roots, drivers::SessionRecord record)
    : m_roots(std::move(roots)), m_record(std::move(record)) {}

RecordSearch::Found RecordSearch::look() {
  std::error_code ec;
  if (!m_file) {
    const std::string name = m_record.session_id + ".jsonl";
    for (const auto& root : m_roots) {
      // The file is sought one directory below each root. Incrementing resets `ec`, so a directory
      // without the file does not end the walk.
      for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path candidate = it->path() / name;
        if (fs::is_regular_file(candidate, ec)) {
          m_file = std::move(candidate);
          break;
        }
      }
      if (m_file) {
        break;
      }
    }
    if (!m_file) {
      return Found::no_file;
    }
    const uint64_t size = fs::file_size(*m_file, ec);
    // A 10 MiB file is first read from 6 MiB on; one under 4 MiB, or of unknown size, from the
    // start.
    m_read_to = ec || size < k_first_look_bytes ? 0 : size - k_first_look_bytes;
  }
  std::ifstream in(*m_file, std::ios::binary);
  if (!in) {
    return Found::no_file;
  }
  // Back by the id's length, in case the last look ended inside it.
  const uint64_t from = m_read_to > m_record.id.size() ? m_read_to - m_record.id.size() : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Counted from the bytes read, not the file's size, so a line appended meanwhile is left for the
  // next look.
  m_read_to = from + tail.size();
  return tail.find(m_record.id) != std::string::npos ? Found::written : Found::not_yet;
}

std::shared_ptr<RecordSearch> record_search(state::AppState& state,
                                            zav_protocol::types::ImportSource source,
                                            drivers::SessionRecord record) {
  // The session id becomes a file name, so it may not hold a path separator.
  if (record.session_id.empty() || record.id.empty() ||
      record.session_id.find('/') != std::string::npos) {
    return nullptr;
  }
  auto importer = state.live().importers()(source);
  if (!importer) {
    return nullptr;
  }
  return std::make_shared<RecordSearch>(importer->paths(), std::move(record));
}

net::awaitable<RecordSearch::Found> look_until(std::shared_ptr<state::AppState> state,
                                               std::shared_ptr<RecordSearch> search,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::chrono::milliseconds every) {
  while (true) {
    auto job = [search] { return search->look(); };
    auto found = co_await state->blocking().run(std::move(job));
    if (!found.ok()) {
      co_return RecordSearch::Found::no_file;
    }
    // Checked after the look, so even a deadline already past gets one look.
    if (*found != RecordSearch::Found::not_yet || state->clock().monotonic() >= deadline) {
      co_return *found;
    }
    // Named: g++ 12 may destroy temporaries inside a co_await twice.
    const auto next = std::min(deadline, state->clock().monotonic() + every);
    co_await runtime::sleep_until(state->clock(), next);
  }
}

}  // namespace zavd::live
