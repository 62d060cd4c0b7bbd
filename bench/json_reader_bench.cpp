// Our JSON reader against nlohmann::json::parse on the two kinds of text the
// daemon reads most: lines of harness session files (large records, long
// texts with escapes and non-ASCII) and JSON-RPC requests (many small ones).
// Each workload is about 10 MiB of lines, made here from a fixed seed so every
// run and every machine parses the same bytes; each line is parsed on its own,
// as the importers and connections do.

#include "protocol/json_reader.hpp"
#include "session_lines.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bench::hex_id;
using bench::Ordered;
using bench::prose;
using bench::Random;
using bench::session_record;

constexpr size_t k_workload_bytes = 10 << 20;

constexpr std::array<std::string_view, 8> k_methods = {
    "threads.list",   "threads.get",    "turn.start",      "turn.interrupt",
    "terminal.write", "schedules.list", "thread.name.set", "daemon.hello"};

Ordered rpc_request(Random& rng, size_t n) {
  std::string_view method = rng.pick(k_methods);
  Ordered params;
  if (method == "threads.list" || method == "schedules.list") {
    params = {{"limit", rng.between(10, 200)}, {"archived", rng.one_in(4)}, {"cursor", nullptr}};
  } else if (method == "turn.start") {
    params = {
        {"thread_id", hex_id(rng, "01J")},
        {"input", Ordered::array({{{"type", "text"}, {"text", prose(rng, rng.between(10, 600))}}})},
        {"model", "claude-sonnet-4-5"},
        {"effort", "medium"}};
  } else if (method == "terminal.write") {
    params = {{"terminal_id", hex_id(rng, "term-")}, {"data", "ls -la\r"}};
  } else if (method == "daemon.hello") {
    params = {{"client", "desktop"}, {"protocol", 3}, {"features", {"push", "terminals"}}};
  } else {
    params = {{"thread_id", hex_id(rng, "01J")}};
    if (method == "thread.name.set") {
      params["name"] = prose(rng, 30);
    }
  }
  return {{"jsonrpc", "2.0"}, {"id", n}, {"method", method}, {"params", std::move(params)}};
}

// Lines stored back to back, as in a file read whole.
struct Workload {
  std::string text;
  std::vector<std::string_view> lines;
};

template <typename Make>
Workload make_workload(uint64_t seed, Make make) {
  Random rng(seed);
  Workload w;
  std::vector<size_t> ends;
  for (size_t n = 0; w.text.size() < k_workload_bytes; ++n) {
    // Some writers (Python's json module, say) escape everything beyond
    // ASCII; most write UTF-8 as is.
    bool ascii_only = rng.one_in(8);
    w.text += make(rng, n).dump(-1, ' ', ascii_only);
    ends.push_back(w.text.size());
    w.text += '\n';
  }
  size_t start = 0;
  for (size_t end : ends) {
    w.lines.emplace_back(w.text.data() + start, end - start);
    start = end + 1;
  }
  // Both parsers must accept every line, or the comparison means nothing.
  for (std::string_view line : w.lines) {
    auto ours = zav_protocol::json::parse(line);
    if (!ours.ok() || nlohmann::json::parse(line, nullptr, false).is_discarded()) {
      std::fprintf(stderr, "generated line does not parse: %s\n",
                   ours.ok() ? "nlohmann refused it" : ours.error().message().c_str());
      std::abort();
    }
  }
  return w;
}

const Workload& session_lines() {
  static const Workload w = make_workload(1, session_record);
  return w;
}

const Workload& rpc_lines() {
  static const Workload w = make_workload(2, rpc_request);
  return w;
}

template <typename Parse>
void parse_all(benchmark::State& state, const Workload& w, Parse parse) {
  for (auto _ : state) {
    for (std::string_view line : w.lines) {
      auto value = parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w.text.size()));
  state.counters["lines"] = static_cast<double>(w.lines.size());
}

auto ours = [](std::string_view line) { return zav_protocol::json::parse(line); };
auto theirs = [](std::string_view line) { return nlohmann::json::parse(line, nullptr, false); };

void BM_SessionLines_Ours(benchmark::State& state) { parse_all(state, session_lines(), ours); }
void BM_SessionLines_Nlohmann(benchmark::State& state) {
  parse_all(state, session_lines(), theirs);
}
void BM_RpcRequests_Ours(benchmark::State& state) { parse_all(state, rpc_lines(), ours); }
void BM_RpcRequests_Nlohmann(benchmark::State& state) { parse_all(state, rpc_lines(), theirs); }

BENCHMARK(BM_SessionLines_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionLines_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcRequests_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcRequests_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
