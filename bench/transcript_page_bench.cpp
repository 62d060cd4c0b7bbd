// `threads.transcript` over the daemon's Unix socket, as a client calls it,
// on a 20 MB pi session: the page when nothing changed against the page
// right after a 10 KB append, in the same run and interleaved, so a busy
// shared machine slows both alike. Then what the daemon's memory grew by over
// those appends, against what the chat itself holds in memory.
//
// Makes the session from the message lines of the largest pi session in the
// harness fixture, with fresh ids on one chain, as pi writes a long chat.
// Starts the real zavd on a fresh data directory under /tmp, imports the
// session and removes everything at the end. The memory figures need
// Linux's /proc and glibc.
//
//   build/bench/bin/transcript_page_bench [--benchmark_...]

#include "running_daemon.hpp"
#include "support/child_process.hpp"
#include "zav_import/pi.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t k_file_bytes = 20'000'000;
constexpr size_t k_append_bytes = 10'000;
constexpr int k_appends = 150;
constexpr std::string_view k_session_id = "01a2693d-4526-7261-8c04-b1f526fd95eb";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The message lines of the fixture's longest pi session, appended to a file
// with fresh ids, each the child of the one before.
class PiChat {
 public:
  PiChat(const fs::path& source, fs::path path) : m_path(std::move(path)) {
    std::ifstream in(source, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("type", "") == "message") {
        m_lines.push_back(std::move(entry));
      }
    }
    // The fixture's tools print a line; a real chat's read whole files, which
    // is most of its bytes: about 1.2 KB of file per transcript item.
    std::string file;
    for (int i = 0; file.size() < 7000; ++i) {
      file += fmt::format("{:4}  if (items[{}].size() > limit) {{ return error(\"too long\"); }}\n",
                          i, i);
    }
    for (json& entry : m_lines) {
      json& message = entry["message"];
      if (message.value("role", "") == "toolResult" && message["content"].is_array() &&
          !message["content"].empty()) {
        message["content"][0]["text"] = message["content"][0].value("text", "") + file;
      }
    }
    fs::create_directories(m_path.parent_path());
    std::ofstream(m_path, std::ios::binary) << json{{"type", "session"},
                                                    {"version", 3},
                                                    {"id", k_session_id},
                                                    {"timestamp", "2026-12-12T07:52:32.807Z"},
                                                    {"cwd", "/bench"}}
                                                   .dump()
                                            << '\n';
  }

  bool ok() const { return !m_lines.empty(); }
  const fs::path& path() const { return m_path; }

  // Appends whole lines until at least `bytes` more are written.
  void grow(size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      json entry = m_lines[m_next];
      m_next = (m_next + 1) % m_lines.size();
      const std::string id = fmt::format("{:08x}", ++m_count);
      entry["id"] = id;
      entry["parentId"] = m_parent.empty() ? json(nullptr) : json(m_parent);
      m_parent = id;
      text += entry.dump();
      text += '\n';
    }
    std::ofstream(m_path, std::ios::binary | std::ios::app) << text;
  }

 private:
  fs::path m_path;
  std::vector<json> m_lines;
  size_t m_next = 0;
  uint64_t m_count = 0;
  std::string m_parent;
};

// The daemon with the chat imported, started on first use.
class Daemon {
 public:
  static Daemon& get() {
    static Daemon daemon;
    return daemon;
  }

  const std::string& failure() const { return m_failure; }
  PiChat& chat() { return *m_chat; }
  const std::string& thread_id() const { return m_thread_id; }
  zav_test::LineClient& client() { return m_client; }

  // One call; its reply, or none when it failed.
  std::optional<json> call(const std::string& method, const json& params) {
    m_client.send(
        json{{"jsonrpc", "2.0"}, {"id", ++m_id}, {"method", method}, {"params", params}}.dump() +
        "\n");
    // Notifications (the import's progress) may come first.
    std::optional<std::string> line;
    json reply;
    do {
      line = m_client.read_line(60s);
      if (!line) {
        return std::nullopt;
      }
      reply = json::parse(*line, nullptr, false);
    } while (!reply.contains("id"));
    if (!reply.contains("result")) {
      m_failure = fmt::format("{}: {}", method, *line);
      return std::nullopt;
    }
    return reply["result"];
  }

  long resident_kb() const { return m_daemon.resident_kb(); }

 private:
  Daemon() {
    if (!m_daemon.made()) {
      m_failure = "no folder under /tmp";
      return;
    }
    const fs::path source = fs::path(ZAV_HARNESS_HOMES) /
                            ".pi/agent/sessions/--tmp-fixtures-dev-home-code-alpha--/"
                            "2026-12-12T07-52-32-807Z_01a2693d-4526-7261-8c04-b1f526fd95eb.jsonl";
    m_chat = std::make_unique<PiChat>(
        source, m_daemon.home() / ".pi/agent/sessions/--bench--" /
                    fmt::format("2026-12-12T07-52-32-807Z_{}.jsonl", k_session_id));
    if (!m_chat->ok()) {
      m_failure = "no message lines in " + source.string();
      return;
    }
    m_chat->grow(k_file_bytes);
    if (!m_daemon.start() || !m_client.connect(m_daemon.socket())) {
      m_failure = "zavd did not start";
      return;
    }
    if (!call("hello", {{"protocolVersion", 1},
                        {"token", m_daemon.token()},
                        {"client", {{"kind", "bench"}, {"version", "1"}}}}) ||
        !call("import.run", {{"sources", {"pi"}}})) {
      m_failure = "hello or import failed: " + m_failure;
      return;
    }
    const auto list = call("threads.list", json::object());
    if (!list || (*list)["items"].empty()) {
      m_failure = "no thread imported";
      return;
    }
    m_thread_id = (*list)["items"][0]["id"];
  }

  zav_bench::RunningDaemon m_daemon{"zav-page-bench"};
  std::unique_ptr<PiChat> m_chat;
  zav_test::LineClient m_client;
  int64_t m_id = 0;
  std::string m_thread_id;
  std::string m_failure;
};

// The last page of the chat, as a client showing its end asks for it; the
// total the reply gives, or -1.
int64_t last_page(Daemon& daemon, int64_t total) {
  json params{{"threadId", daemon.thread_id()}};
  if (total > 200) {
    params["offset"] = total - 200;
  }
  const auto page = daemon.call("threads.transcript", params);
  return page ? page->value("total", int64_t{-1}) : -1;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration appends 10 KB, then times the page twice: right after the
// append (the daemon reads what was added) and again (nothing changed).
void BM_TranscriptPageAfterAppend(benchmark::State& state) {
  Daemon& daemon = Daemon::get();
  if (!daemon.failure().empty()) {
    state.SkipWithError(daemon.failure().c_str());
    return;
  }
  int64_t total = last_page(daemon, 0);
  total = last_page(daemon, total);
  const long rss_before = daemon.resident_kb();
  const int64_t items_before = total;
  std::vector<double> grown_ms;
  std::vector<double> warm_ms;
  for (auto _ : state) {
    state.PauseTiming();
    daemon.chat().grow(k_append_bytes);
    state.ResumeTiming();
    auto start = Clock::now();
    total = last_page(daemon, total);
    grown_ms.push_back(ms_since(start));
    start = Clock::now();
    const int64_t again = last_page(daemon, total);
    warm_ms.push_back(ms_since(start));
    if (total < 0 || again != total) {
      state.SkipWithError(("no page: " + daemon.failure()).c_str());
      return;
    }
  }
  const double grown = median(grown_ms);
  const double warm = median(warm_ms);
  state.counters["items"] = static_cast<double>(total);
  state.counters["items_added"] = static_cast<double>(total - items_before);
  state.counters["warm_p50_ms"] = warm;
  state.counters["grown_p50_ms"] = grown;
  state.counters["grown_minus_warm_ms"] = grown - warm;
  state.counters["grown_over_warm"] = warm > 0 ? grown / warm : 0;
  state.counters["rss_before_MB"] = rss_before / 1024.0;
  state.counters["rss_after_MB"] = daemon.resident_kb() / 1024.0;
}
BENCHMARK(BM_TranscriptPageAfterAppend)->Iterations(k_appends)->Unit(benchmark::kMillisecond);

// The heap a reader of the chat and its transcript hold, as the daemon's
// cache keeps them, read whole in this process from the file as it now
// stands: the part of the daemon's memory that is the chat itself.
void BM_ChatHeldInMemory(benchmark::State& state) {
  Daemon& daemon = Daemon::get();
  if (!daemon.failure().empty()) {
    state.SkipWithError(daemon.failure().c_str());
    return;
  }
  zav_protocol::types::Thread thread;
  thread.session.path = daemon.chat().path().string();
  const zav_import::pi::PiImporter importer;
  size_t held = 0;
  size_t items = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const size_t before = ::mallinfo2().uordblks;
    auto reader = std::move(importer.growing_transcript(thread)).value();
    auto read = reader->read();
    if (!read.ok()) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    held = ::mallinfo2().uordblks - before;
    items = read->size();
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(daemon.chat().path())) / 1e6;
  state.counters["held_MB"] = static_cast<double>(held) / (1 << 20);
  state.counters["daemon_rss_MB"] = daemon.resident_kb() / 1024.0;
}
BENCHMARK(BM_ChatHeldInMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
