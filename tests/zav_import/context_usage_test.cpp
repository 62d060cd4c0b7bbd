/*
 * Checks how the newest context usage is found in a session file and how one parsed line becomes a
 * usage. The tail tests write files built from pi_line and filler into a Scratch folder and read
 * them with tail_context, mostly through pi_tail, which passes the marker and the pi rule. The
 * table tests skip the file and hand parsed JSON straight to the pi, codex and claude rules. The
 * last test joins both halves on recorded harness sessions and needs those fixtures on disk.
 */
#include "zav_import/context_usage.hpp"

#include "scratch.hpp"
#include "support/harness_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zav_import::util {
namespace {

namespace fs = std::filesystem;
using zav_protocol::json::Value;
using zav_test::write_file;

// The model as a plain pointer: moving an empty optional string out of a
// parameter makes g++ 12 -O2 warn falsely of an uninitialised value.
ContextUsage usage(uint64_t used, std::optional<uint64_t> window = std::nullopt,
                   const char* model = nullptr) {
  // A null model leaves the field unset, while "" sets it to an empty string. The claude
  // side-chain case relies on that difference.
  ContextUsage out{used, window, std::nullopt};
  if (model != nullptr) {
    out.model = model;
  }
  return out;
}

// The output count is fixed at 1 and the cache counts at 0, so the expected total is input plus
// one: pi_line(100) is found as 101. `extra` lands just before the "usage" key and must therefore
// be whole members ending in a comma. No line feed is added, so callers can leave a record
// unfinished.
std::string pi_line(uint64_t input, const std::string& extra = "") {
  return R"({"type":"message","message":{"role":"assistant","provider":"fake","model":"m",)" +
         extra + R"("usage":{"input":)" + std::to_string(input) +
         R"(,"output":1,"cacheRead":0,"cacheWrite":0}}})";
}

// Lines without the marker, as many bytes as asked (at least one line).
std::string filler(size_t bytes) {
  std::string out;
  const std::string line = R"({"type":"message","message":{"role":"user","content":"xxxxxxxx"}})";
  while (out.size() + line.size() + 1 <= bytes) {
    out += line + "\n";
  }
  // Pads with a line of spaces to hit the size to the byte. A filler line takes 66 bytes with its
  // line feed, so filler(100) is one such line, 33 spaces and a line feed.
  out += std::string(bytes - out.size() - 1, ' ') + "\n";
  return out;
}

// A failed read and a file without usage both come back as nullopt, but the failed read also fails
// the test. An expected nullopt therefore still proves that the file was read.
std::optional<ContextUsage> pi_tail(const fs::path& path) {
  auto found = tail_context(path, k_usage_marker, pi_line_usage);
  EXPECT_OK(found);
  return found.ok() ? *found : std::nullopt;
}

TEST(TailContextTest, TheFourMebibyteTail) {
  Scratch dir;
  const std::string line = pi_line(100);

  // Exactly 4 MiB: read whole, so the first line counts.
  std::string whole = line + "\n";
  // The filler takes up what the first line leaves of k_context_tail. The assert below guards the
  // boundary, since one byte more or less would test another case.
  whole += filler(k_context_tail - whole.size());
  ASSERT_EQ(whole.size(), k_context_tail);
  write_file(dir / "exact.jsonl", whole);
  EXPECT_EQ(pi_tail(dir / "exact.jsonl"), usage(101, std::nullopt, "fake/m"));

  // One byte more: the tail starts at offset 1, where the rest of the first
  // line parses but must not count; the whole-file pass then sees "x{...".
  std::string shifted = "x" + whole;
  write_file(dir / "shifted.jsonl", shifted);
  // With "x" in front the first line is no longer JSON, and the rest is filler, so neither pass
  // has a usage to offer.
  EXPECT_EQ(pi_tail(dir / "shifted.jsonl"), std::nullopt);

  // The only usage before the tail is found by the whole-file pass.
  write_file(dir / "early.jsonl", line + "\n" + filler(5 << 20));
  // 5 MiB of filler pushes the usage line out of the 4 MiB tail.
  EXPECT_EQ(pi_tail(dir / "early.jsonl"), usage(101, std::nullopt, "fake/m"));

  // A newer usage in the tail wins, and lines from the end are tried first.
  write_file(dir / "late.jsonl", line + "\n" + filler(5 << 20) + pi_line(200) + "\n" +
                                     pi_line(300) + "\n" + filler(1000));
  // The three records would give 101, 201 and 301. Getting 101 would mean the tail was passed
  // over, and 201 that it was searched from its front. The filler after the last record makes the
  // search step back over lines without usage first.
  EXPECT_EQ(pi_tail(dir / "late.jsonl"), usage(301, std::nullopt, "fake/m"));
}

TEST(TailContextTest, LinesLongerThanTheReadBufferAreWhole) {
  Scratch dir;
  // A usage line of 1 MiB, before and inside the tail, across many blocks.
  const std::string big_extra = R"("content":")" + std::string(1 << 20, 'c') + R"(",)";
  // The long content sits before the "usage" key, so the part that matters comes after more than 1
  // MiB of the same line. A reader that dropped or split long lines would lose it.
  write_file(dir / "big.jsonl", pi_line(7, big_extra) + "\n" + filler(5 << 20));
  EXPECT_EQ(pi_tail(dir / "big.jsonl"), usage(8, std::nullopt, "fake/m"));
  write_file(dir / "big_tail.jsonl", filler(5 << 20) + pi_line(9, big_extra) + "\n");
  EXPECT_EQ(pi_tail(dir / "big_tail.jsonl"), usage(10, std::nullopt, "fake/m"));
}

TEST(TailContextTest, SkipsLinesThatDoNotFit) {
  Scratch dir;
  // Newest first: a cut-off record, a line with zero usage, a user line
  // mentioning "usage" in its text; then the usage that counts.
  write_file(
      dir / "pi.jsonl",
      pi_line(40) + "\n" +
          R"({"type":"message","message":{"role":"user","content":"the \"usage\" key"}})"
          "\n" +
          R"({"type":"message","message":{"role":"assistant","usage":{"input":0,"output":0}}})"
          "\n" +
          pi_line(50).substr(0, 60));
  // The cut-off record ends inside its provider field, so it is not complete JSON. None of the
  // three newer lines may end the search or be reported as a usage of 0; the oldest line gives 40
  // + 1.
  EXPECT_EQ(pi_tail(dir / "pi.jsonl"), usage(41, std::nullopt, "fake/m"));

  write_file(dir / "none.jsonl", filler(100));
  EXPECT_EQ(pi_tail(dir / "none.jsonl"), std::nullopt);
  // An empty file is a successful read that finds nothing, unlike the missing file below, which is
  // an error carrying the system's code.
  write_file(dir / "empty.jsonl", "");
  EXPECT_EQ(pi_tail(dir / "empty.jsonl"), std::nullopt);

  auto missing = tail_context(dir / "gone.jsonl", k_usage_marker, pi_line_usage);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(LineRuleTest, Pi) {
  struct Case {
    const char* line;
    std::optional<ContextUsage> found;
  };
  // The pi total is input, output and both cache counts: 1 + 2 + 3 + 4 = 10. A provider that is no
  // string is left out of the model name. Negative, fractional and quoted counts add nothing, so
  // the third case keeps just its cacheWrite of 1. A usage without counts is no usage at all.
  const Case cases[] = {
      {R"({"message":{"role":"assistant","provider":"p","model":"m","usage":{"input":1,"cacheRead":2,"cacheWrite":3,"output":4}}})",
       usage(10, std::nullopt, "p/m")},
      {R"({"message":{"role":"assistant","provider":5,"model":"m","usage":{"input":1}}})",
       usage(1, std::nullopt, "m")},
      {R"({"message":{"role":"assistant","usage":{"input":-5,"output":2.5,"cacheRead":"3","cacheWrite":1}}})",
       usage(1)},
      {R"({"message":{"role":"assistant","model":"m","usage":{}}})", std::nullopt},
      {R"({"message":{"role":"user","usage":{"input":1}}})", std::nullopt},
      {R"({"message":{"role":"assistant","usage":null}})", std::nullopt},
      {R"({"usage":{"input":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(pi_line_usage(Value::parse(c.line)), c.found);
  }
}

TEST(LineRuleTest, Codex) {
  struct Case {
    const char* line;
    std::optional<ContextUsage> found;
  };
  // The codex total is input plus output of the last request, 120 + 7 = 127. The cached 50 are not
  // added, and the running total of 900 is ignored. An empty last_token_usage counts as 0, unlike
  // in the pi rule, and a negative window is dropped.
  const Case cases[] = {
      {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":900},"last_token_usage":{"input_tokens":120,"cached_input_tokens":50,"output_tokens":7},"model_context_window":258400}}})",
       usage(127, 258400)},
      {R"({"payload":{"type":"token_count","info":{"last_token_usage":{},"model_context_window":-1}}})",
       usage(0)},
      {R"({"payload":{"type":"token_count","info":null}})", std::nullopt},
      {R"({"payload":{"type":"token_count","info":{"last_token_usage":null}}})", std::nullopt},
      {R"({"payload":{"type":"other","info":{"last_token_usage":{}}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(codex_line_usage(Value::parse(c.line)), c.found);
  }
}

TEST(LineRuleTest, Claude) {
  struct Case {
    const char* line;
    bool sidechains;
    std::optional<ContextUsage> found;
  };
  // The claude total adds both cache counts to input and output: 3 + 5 + 7 + 11 = 26.
  const char* k_main =
      R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":3,"cache_creation_input_tokens":5,"cache_read_input_tokens":7,"output_tokens":11}}})";
  const char* k_side =
      R"({"type":"assistant","isSidechain":true,"message":{"model":"","usage":{"input_tokens":2}}})";
  // A side-chain record counts just when the caller asks for it. The model must be present and not
  // "<synthetic>", though an empty string passes. An empty usage gives 0 here, not nullopt.
  const Case cases[] = {
      {k_main, false, usage(26, std::nullopt, "claude-sonnet-4-5")},
      {k_side, false, std::nullopt},
      {k_side, true, usage(2, std::nullopt, "")},
      {R"({"type":"assistant","message":{"model":"<synthetic>","usage":{"input_tokens":2}}})",
       false, std::nullopt},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":2}}})", false, std::nullopt},
      {R"({"type":"user","message":{"model":"m","usage":{"input_tokens":2}}})", false,
       std::nullopt},
      {R"({"type":"assistant","message":{"model":"m","usage":{}}})", false,
       usage(0, std::nullopt, "m")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(claude_line_usage(Value::parse(c.line), c.sidechains), c.found);
  }
}

TEST(TailContextTest, HarnessSessionFiles) {
  const fs::path home(ZAV_HARNESS_HOMES);
  if (!fs::exists(home)) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(zav_test::no_fixtures_at(home));
  }
  // Directory order is unspecified, so `part` has to be distinctive enough to match a single file
  // name. Without a match the failure is recorded but the test runs on with an empty path.
  const auto first_file = [](const fs::path& dir, std::string_view part) -> fs::path {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename().string().find(part) != std::string::npos) {
        return entry.path();
      }
    }
    ADD_FAILURE() << "no " << part << " below " << dir;
    return {};
  };

  const fs::path codex = first_file(home / ".codex" / "sessions", "a268-7bc2");
  auto codex_usage = tail_context(codex, k_token_count_marker, codex_line_usage);
  ASSERT_OK(codex_usage);
  ASSERT_TRUE(codex_usage->has_value());
  EXPECT_GT((*codex_usage)->used, 1000u);
  EXPECT_TRUE((*codex_usage)->window.has_value());

  // Binds the side-chain choice, because tail_context calls its rule with the line alone.
  const auto claude_rule = [](bool sidechains) {
    return [sidechains](const Value& line) { return claude_line_usage(line, sidechains); };
  };
  const fs::path claude = first_file(home / ".claude" / "projects", "c8b2b200");
  auto claude_usage = tail_context(claude, k_usage_marker, claude_rule(false));
  ASSERT_OK(claude_usage);
  ASSERT_TRUE(claude_usage->has_value());
  EXPECT_EQ((*claude_usage)->model, "claude-sonnet-4-5");

  // Every record of a subagent transcript is a side chain.
  const fs::path subagent =
      first_file(home / ".claude" / "projects", "agent-aa37b7c73c6bdef05.jsonl");
  // Refusing each record leaves a successful read with no usage. The same file read with side
  // chains allowed must then give one, which shows that the flag made the difference.
  EXPECT_EQ(*tail_context(subagent, k_usage_marker, claude_rule(false)), std::nullopt);
  auto side_usage = tail_context(subagent, k_usage_marker, claude_rule(true));
  ASSERT_OK(side_usage);
  EXPECT_TRUE(side_usage->has_value());

  const fs::path pi = first_file(home / ".pi" / "agent" / "sessions", "4526-7261");
  auto pi_usage = tail_context(pi, k_usage_marker, pi_line_usage);
  ASSERT_OK(pi_usage);
  ASSERT_TRUE(pi_usage->has_value());
  EXPECT_GT((*pi_usage)->used, 1000u);
}

}  // namespace
}  // namespace zav_import::util
