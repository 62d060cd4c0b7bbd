#pragma once
// The model catalogue: which models each harness offers, for the pickers.
// claude's list is a fixed table; codex's and hermes's come from the cache
// files those programs write; pi's and agy's from running the programs, kept
// for 600 seconds in two slots (one list each, whatever profile is asked).
// Every list loses the Copilot provider's models, which the daemon does not
// offer. The pure helpers (context windows, providers, the Copilot test, the
// line parsers) serve other modules too.
//
// Threading: the pure functions and the file readers from any thread (the
// readers touch the disk briefly). `list` runs in the caller's task; each
// slot's mutex is held only to read or replace it, never while a program
// runs, so two requests that find a stale slot both run the program and the
// later one decides what the slot holds.

#include "protocol/results.hpp"
#include "protocol/types.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::models {

using zav_protocol::types::ModelChoice;

inline constexpr std::chrono::seconds k_list_fresh{600};
inline constexpr std::chrono::milliseconds k_pi_limit{20'000};
inline constexpr std::chrono::milliseconds k_agy_limit{30'000};

// The context window the id implies (ASCII letters compared without case):
// 1,000,000 for an id containing "[1m]", 1,048,576 for "gemini…", 200,000
// for "claude…" and the bare aliases opus, haiku, fable and sonnet, 131,072
// for "gpt-oss…"; none otherwise.
std::optional<uint64_t> context_window(std::string_view model);

// "google", "anthropic" or "openai" for an id beginning with "gemini",
// "claude" or "gpt" (case-sensitive); "other" for anything else.
std::string provider_of(std::string_view id);

// Whether the text holds the word "copilot" in any case, words being runs of
// ASCII letters and digits (so "github-copilot" does, "copilots" does not).
bool mentions_copilot(std::string_view text);

// claude's aliases in picker order, group "anthropic", each with its window.
std::vector<ModelChoice> claude_models();

// codex's "models_cache.json" under CODEX_HOME, else ~/.codex: one entry per
// model with a slug (none containing "auto-review"), in file order. Missing
// or malformed files give an empty list; never fails.
std::vector<ModelChoice> codex_models(const zav_core::Environment& env);

// The "provider_models_cache.json" of a hermes profile (the root ~/.hermes
// for none, "" or "default"; HERMES_HOME does not apply), sorted by group
// then label, less the models that hermes recorded as unsupported since
// `now_ms` minus one hour. Never fails.
std::vector<ModelChoice> hermes_models(const zav_core::Environment& env,
                                       const std::optional<std::string>& profile, int64_t now_ms);

// One line of "pi --list-models" after its header: provider, model and an
// optional context such as "200K" or "1.5M", separated by white space; none
// with fewer than two fields.
std::optional<ModelChoice> parse_model_line(std::string_view line);
// pi's whole output: the lines after the first that begins (after leading
// blanks) with "provider"; empty without such a header.
std::vector<ModelChoice> parse_model_list(std::string_view output);

// One line of "agy models": id, a tab, label; none without a tab.
std::optional<ModelChoice> parse_agy_line(std::string_view line);

// The list without the Copilot provider's entries, order kept.
std::vector<ModelChoice> without_copilot(std::vector<ModelChoice> list);

// The two program slots. The daemon has one pair (`process_slots`); tests
// bring their own.
struct ModelSlots {
  struct Slot {
    std::chrono::steady_clock::time_point fetched;
    std::vector<ModelChoice> list;
  };
  std::mutex pi_mutex;
  std::optional<Slot> pi;
  std::mutex agy_mutex;
  std::optional<Slot> agy;
};

ModelSlots& process_slots();

// What `list` reads the world through; all must outlive the call.
struct Sources {
  const zav_core::Environment& env;
  const zav_core::Clock& clock;
  runtime::BlockingPool& pool;
  ModelSlots& slots;
  std::chrono::milliseconds pi_limit = k_pi_limit;
  std::chrono::milliseconds agy_limit = k_agy_limit;
};

// The handler of `models.list`. A pi or agy that is not installed gives an
// empty list; one that cannot be started or overruns its limit fails the
// call ("deadline has elapsed"), leaving its slot as it was. A pi run always
// replaces the pi slot; an agy run only when it yields entries.
boost::asio::awaitable<zav_core::Result<std::vector<ModelChoice>>> list(
    Sources sources, zav_protocol::types::Harness harness, std::optional<std::string> profile);

}  // namespace zavd::models
