// A transcript page of a long claude chat that keeps growing, read through
// the daemon's transcript cache, against a whole read of the same file.
//
// Makes a 20 MB claude session file from the lines of the largest real
// session in the harness fixture, reads a page once, then 20 times appends
// about 10 KB of further lines and reads a page twice: through the cache that
// kept the last read (which parses only the appended lines) and through an
// empty cache (a whole read). Both pages must agree. Prints the medians and
// their ratio, and fails when the grown read's median is not under 5 ms.
//
//   build/bench/bin/transcript_growth_bench [claude-session.jsonl]

#include "zav_core/environment.hpp"
#include "zavd/transcripts/thread_reading.hpp"
#include "zavd/transcripts/transcript_cache.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace types = zav_protocol::types;
using Clock = std::chrono::steady_clock;

constexpr size_t k_file_bytes = 20'000'000;
constexpr size_t k_append_bytes = 10'000;
constexpr int k_runs = 20;
constexpr double k_target_ms = 5.0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? fs::path(argv[1])
                                   : fs::path(ZAV_HARNESS_HOMES) /
                                         ".claude/projects/-tmp-fixtures-dev-home-code-alpha/"
                                         "c8b2b200-79c3-425a-bfce-4ad2436ea58b.jsonl";
  const std::vector<std::string> lines = lines_of(source);
  if (lines.empty()) {
    fmt::print(stderr, "no lines in {}\n", source.string());
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("zav-growth-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "session.jsonl";
  size_t next = 0;
  // Appends the source's lines, going round, until `bytes` more are written.
  const auto grow = [&](size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (size_t written = 0; written < bytes; next = (next + 1) % lines.size()) {
      out << lines[next] << '\n';
      written += lines[next].size() + 1;
    }
  };
  grow(k_file_bytes);

  types::Thread thread;
  thread.id = "t-1";
  thread.harness = types::Harness::claude;
  thread.session.harness = types::Harness::claude;
  thread.session.session_id = "s-1";
  thread.session.path = path.string();
  thread.imported_from = types::ImportRef{types::ImportSource::claude, "claude:s-1", path.string()};
  const auto env = zav_core::process_environment();

  zavd::transcripts::TranscriptCache kept;
  const auto page = [&](zavd::transcripts::TranscriptCache& cache, double& ms) {
    const auto start = Clock::now();
    auto read = zavd::transcripts::transcript(cache, thread, std::nullopt, std::nullopt, env);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!read.ok()) {
      fmt::print(stderr, "transcript: {}\n", read.error().message());
      std::exit(2);
    }
    return std::move(read).value();
  };
  double first = 0;
  page(kept, first);

  std::vector<double> grown_ms;
  std::vector<double> whole_ms;
  uint32_t total = 0;
  for (int run = 0; run < k_runs; ++run) {
    grow(k_append_bytes);
    double grown = 0;
    double whole = 0;
    const auto a = page(kept, grown);
    zavd::transcripts::TranscriptCache empty;
    const auto b = page(empty, whole);
    if (!(a == b)) {
      fmt::print(stderr, "run {}: the grown read's page differs from the whole read's\n", run);
      return 2;
    }
    grown_ms.push_back(grown);
    whole_ms.push_back(whole);
    total = a.total;
  }
  fs::remove_all(dir);

  const double grown = median(grown_ms);
  const double whole = median(whole_ms);
  fmt::print(
      "transcript page of a {:.0f} MB claude session ({} items) after a {} KB append, "
      "median of {}:\n  grown read {:.2f} ms, whole read {:.2f} ms (first read {:.1f} ms); "
      "whole / grown = {:.0f}x\n",
      k_file_bytes / 1e6, total, k_append_bytes / 1000, k_runs, grown, whole, first, whole / grown);
  if (grown >= k_target_ms) {
    fmt::print(stderr, "FAIL: the grown read's median {:.2f} ms is not under {:.0f} ms\n", grown,
               k_target_ms);
    return 1;
  }
  return 0;
}
