#pragma once
// What the daemon knows of the harnesses' models without asking them: the
// fixed claude list and the context window a model id implies. Pure
// functions; any thread.

#include "protocol/results.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zavd::models {

// The context window the id implies (ASCII letters compared without case):
// 1,000,000 for an id containing "[1m]", 1,048,576 for "gemini…", 200,000
// for "claude…" and the bare aliases opus, haiku, fable and sonnet, 131,072
// for "gpt-oss…"; none otherwise.
std::optional<uint64_t> context_window(std::string_view model);

// claude's aliases in picker order, group "anthropic", each with its window.
std::vector<zav_protocol::types::ModelChoice> claude_models();

// The choices a thread's model is looked up in for its context window:
// `claude_models` for claude, none for every other harness.
std::vector<zav_protocol::types::ModelChoice> window_choices(zav_protocol::types::Harness harness);

}  // namespace zavd::models
