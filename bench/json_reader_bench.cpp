// Our JSON reader against nlohmann::json::parse on the two kinds of text the
// daemon reads most: lines of harness session files (large records, long
// texts with escapes and non-ASCII) and JSON-RPC requests (many small ones).
// Each workload is about 10 MiB of lines, made here from a fixed seed so every
// run and every machine parses the same bytes; each line is parsed on its own,
// as the importers and connections do.

#include "protocol/json_reader.hpp"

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

using Ordered = nlohmann::ordered_json;

constexpr size_t k_workload_bytes = 10 << 20;

// splitmix64: tiny, and the same sequence everywhere (unlike the standard
// distributions).
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}

  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [low, high].
  size_t between(size_t low, size_t high) { return low + next() % (high - low + 1); }
  bool one_in(size_t n) { return next() % n == 0; }
  template <typename T, size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[next() % N];
  }

 private:
  uint64_t m_state;
};

constexpr std::array<std::string_view, 32> k_words = {
    "the",     "file",    "function", "returns", "error",   "config", "test",    "build",
    "because", "instead", "update",   "handler", "request", "thread", "session", "value",
    "we",      "should",  "check",    "first",   "then",    "run",    "again",   "output",
    "a",       "is",      "it",       "to",      "of",      "in",     "and",     "`main`"};

// Mostly English with a sprinkling of everything else, as agents write.
constexpr std::array<std::string_view, 16> k_non_ascii_words = {
    "café",   "naïve",    "Grüße", "日本語", "→", "✓", "🚀",        "déjà",
    "résumé", "Ελληνικά", "über",  "東京",   "—", "…", "“quoted”", "½"};

constexpr std::array<std::string_view, 12> k_code_lines = {
    "if (name == \"main\") {",
    "  printf(\"%s\\n\", path.c_str());",
    "  return Error(\"cannot open \" + path);",
    "}",
    "const re = /\\d+\\.\\d+/g;",
    "for (const auto& [key, value] : items) {",
    "\tcount += value.size();",
    "grep -E \"foo\\|bar\" src/*.cpp | sort -u",
    "C:\\Users\\dev\\project\\build.log",
    "echo \"done\" > /tmp/out.txt",
    "SELECT id, title FROM threads WHERE archived = 0;",
    "    assert len(rows) == 3, f\"got {rows!r}\""};

constexpr std::array<std::string_view, 6> k_commands = {
    "git status --short",
    "ls -la src/protocol",
    "cmake --build build/debug && ctest --output-on-failure",
    "grep -rn \"TODO\" src/ | head -20",
    "cat > /tmp/x.sh <<'EOF'\necho \"hi\"\nEOF",
    "python3 -c 'import json,sys; print(json.load(sys.stdin)[\"id\"])'"};

constexpr std::array<std::string_view, 8> k_methods = {
    "threads.list",   "threads.get",    "turn.start",      "turn.interrupt",
    "terminal.write", "schedules.list", "thread.name.set", "daemon.hello"};

std::string prose(Random& rng, size_t target) {
  std::string out;
  while (out.size() < target) {
    if (rng.one_in(40)) {
      out += "\n\n```cpp\n";
      for (size_t i = rng.between(2, 8); i > 0; --i) {
        out += rng.pick(k_code_lines);
        out += '\n';
      }
      out += "```\n\n";
      continue;
    }
    out += rng.one_in(16) ? rng.pick(k_non_ascii_words) : rng.pick(k_words);
    out += rng.one_in(12) ? ".\n" : " ";
  }
  return out;
}

std::string command_output(Random& rng, size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += "-rw-r--r-- 1 dev dev ";
    out += std::to_string(rng.between(100, 99999));
    out += " Dec 12 07:52 ";
    out += rng.pick(k_words);
    out += rng.one_in(3) ? ".cpp\n" : "_test.cpp\n";
  }
  return out;
}

std::string hex_id(Random& rng, std::string_view prefix) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*s%016llx", static_cast<int>(prefix.size()), prefix.data(),
                static_cast<unsigned long long>(rng.next()));
  return buf;
}

std::string timestamp(size_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-12-12T07:%02zu:%02zu.%03zuZ", 50 + n / 60000 % 10,
                n / 1000 % 60, n % 1000);
  return buf;
}

Ordered session_record(Random& rng, size_t n) {
  Ordered message;
  Ordered record;
  record["parentUuid"] = hex_id(rng, "uuid-");
  record["isSidechain"] = false;
  switch (rng.next() % 5) {
    case 0:
    case 1:
      record["type"] = "assistant";
      message["role"] = "assistant";
      message["content"] =
          Ordered::array({{{"type", "text"}, {"text", prose(rng, rng.between(80, 3000))}}});
      break;
    case 2:
      record["type"] = "assistant";
      message["role"] = "assistant";
      message["content"] = Ordered::array(
          {{{"type", "text"}, {"text", prose(rng, rng.between(20, 300))}},
           {{"type", "tool_use"},
            {"id", hex_id(rng, "toolu_")},
            {"name", "Bash"},
            {"input", {{"command", rng.pick(k_commands)}, {"description", prose(rng, 40)}}}}});
      break;
    case 3:
      record["type"] = "user";
      message["role"] = "user";
      message["content"] = Ordered::array({{{"tool_use_id", hex_id(rng, "toolu_")},
                                            {"type", "tool_result"},
                                            {"content", command_output(rng, rng.between(1, 60))},
                                            {"is_error", rng.one_in(5)}}});
      break;
    default:
      record["type"] = "user";
      message["role"] = "user";
      message["content"] = prose(rng, rng.between(10, 400));
      break;
  }
  if (message["role"] == "assistant") {
    message["model"] = "claude-sonnet-4-5";
    message["stop_reason"] = nullptr;
    message["usage"] = {{"input_tokens", rng.between(800, 200000)},
                        {"cache_read_input_tokens", rng.between(0, 150000)},
                        {"output_tokens", rng.between(6, 4000)},
                        {"server_tool_use", {{"web_search_requests", 0}}}};
  }
  record["message"] = std::move(message);
  record["uuid"] = hex_id(rng, "uuid-");
  record["timestamp"] = timestamp(n);
  record["cwd"] = "/home/dev/code/alpha";
  record["sessionId"] = "c8b2b200-79c3-425a-bfce-4ad2436ea58b";
  record["version"] = "2.1.197";
  record["gitBranch"] = "main";
  return record;
}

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
