#include "zavd/live/record_wait.hpp"

#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
  m_read_to = from + tail.size();
  return tail.find(m_record.id) != std::string::npos ? Found::written : Found::not_yet;
}

net::awaitable<void> wait_record_written(std::shared_ptr<state::AppState> state,
                                         zav_protocol::types::ImportSource source,
                                         drivers::SessionRecord record,
                                         std::chrono::milliseconds limit) {
  if (record.session_id.empty() || record.id.empty() ||
      record.session_id.find('/') != std::string::npos) {
    co_return;
  }
  auto importer = state->live().importers()(source);
  if (!importer) {
    co_return;
  }
  auto search = std::make_shared<RecordSearch>(importer->paths(), std::move(record));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    auto job = [search] { return search->look(); };
    auto found = co_await state->blocking().run(std::move(job));
    if (!found.ok() || *found != RecordSearch::Found::not_yet ||
        std::chrono::steady_clock::now() >= deadline) {
      co_return;
    }
    timer.expires_after(k_record_look);
    auto [waited] = co_await timer.async_wait(runtime::use_nothrow);
    if (waited == net::error::operation_aborted) {
      co_return;
    }
  }
}

}  // namespace zavd::live
