/*
 * session_record builds one record at a time, drawing its kind, texts, ids and numbers from a
 * single Random that the caller owns and passes by reference through the helpers. The result
 * therefore depends on the seed and on the order of the draws: adding, removing or moving one
 * changes the records that follow. The record number plays no part in the draws and only sets the
 * timestamp. Keys stay in the order they are assigned, because ordered_json keeps insertion order,
 * so moving an assignment also changes the bytes.
 */
#pragma once
// Session-file-like JSON lines for the benchmarks: records shaped like a
// claude session file's (user and assistant messages, tool calls and their
// output, long texts with escapes and non-ASCII), made from a fixed seed so
// every run and every machine reads the same bytes.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

using Ordered = nlohmann::ordered_json;

// splitmix64: tiny, and the same sequence everywhere (unlike the standard
// distributions).
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}

  // Steps the state by a constant and mixes a copy of it, so the mixing never feeds back into the
  // sequence. The sums and products wrap modulo 2^64, which is well defined for unsigned types.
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

// pick takes the draw modulo the array's length, so adding or removing an entry here or in the
// lists below changes the generated text even with the same seed.
inline constexpr std::array<std::string_view, 32> k_words = {
    "the",     "file",    "function", "returns", "error",   "config", "test",    "build",
    "because", "instead", "update",   "handler", "request", "thread", "session", "value",
    "we",      "should",  "check",    "first",   "then",    "run",    "again",   "output",
    "a",       "is",      "it",       "to",      "of",      "in",     "and",     "`main`"};

// Mostly English with a sprinkling of everything else, as agents write.
inline constexpr std::array<std::string_view, 16> k_non_ascii_words = {
    "café",   "naïve",    "Grüße", "日本語", "→", "✓", "🚀",        "déjà",
    "résumé", "Ελληνικά", "über",  "東京",   "—", "…", "“quoted”", "½"};

// The quotes, backslashes and tab in these lines have to be escaped in JSON, which gives the
// readers escape sequences to get through inside long strings.
inline constexpr std::array<std::string_view, 12> k_code_lines = {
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

inline constexpr std::array<std::string_view, 6> k_commands = {
    "git status --short",
    "ls -la src/protocol",
    "cmake --build build/debug && ctest --output-on-failure",
    "grep -rn \"TODO\" src/ | head -20",
    "cat > /tmp/x.sh <<'EOF'\necho \"hi\"\nEOF",
    "python3 -c 'import json,sys; print(json.load(sys.stdin)[\"id\"])'"};

// `target` is a minimum in bytes, not characters: the size is checked before each step, so the
// text can overshoot by a word or by a whole fenced block of 2 to 8 code lines. A target of 0
// returns an empty string without drawing.
inline std::string prose(Random& rng, size_t target) {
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

inline std::string command_output(Random& rng, size_t lines) {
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

// The precision in %.*s is needed because a string_view need not end in a null. Zero padding fixes
// the number at 16 digits, so "uuid-" gives 21 characters; prefixes up to 23 fit the buffer.
inline std::string hex_id(Random& rng, std::string_view prefix) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*s%016llx", static_cast<int>(prefix.size()), prefix.data(),
                static_cast<unsigned long long>(rng.next()));
  return buf;
}

// Treats `n` as milliseconds from minute 50: 61234 gives 07:51:01.234. The minute wraps after ten,
// so 600000 reads the same as 0, and the length stays at 24 characters.
inline std::string timestamp(size_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-12-12T07:%02zu:%02zu.%03zuZ", 50 + n / 60000 % 10,
                n / 1000 % 60, n % 1000);
  return buf;
}

inline Ordered session_record(Random& rng, size_t n) {
  Ordered message;
  Ordered record;
  record["parentUuid"] = hex_id(rng, "uuid-");
  record["isSidechain"] = false;
  // Two of the five values give an assistant text, one an assistant tool call, one a tool result
  // and one a plain user message whose content is a string rather than an array.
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
  // Reads the role set by the branch above, so it has to come before `message` is moved into the
  // record. User messages get no model key.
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

}  // namespace bench
