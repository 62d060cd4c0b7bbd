#pragma once
// What the pi driver makes of the objects pi writes in its RPC mode:
// `handle_event` turns one object into driver events and, at times, one
// request to write back (the daemon's own compaction). Responses to the
// driver's own requests are recognised by their ids: "zav-state" (the
// session's id at start), "zav-{n}" (turns), "zav-cmd-{suffix}" (in-chat
// commands and pickers), "zav-stats" and "zav-compact" (compaction).
//
// Pure: no I/O and no Asio, so the fuzzer builds it alone. A `PiState`
// belongs to one runner and is touched by nothing else.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "zav_core/clock.hpp"
#include "zavd/drivers/driver.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavd::drivers::pi {

// The daemon's own compaction of a settled turn: idle, waiting for the
// session's statistics, or waiting for pi's compaction.
namespace compaction {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct AwaitingStats {
  uint64_t limit = 0;
  friend bool operator==(const AwaitingStats&, const AwaitingStats&) = default;
};
struct Compacting {
  uint64_t limit = 0;
  uint64_t tokens = 0;
  friend bool operator==(const Compacting&, const Compacting&) = default;
};
}  // namespace compaction
using PiCompaction =
    std::variant<compaction::Idle, compaction::AwaitingStats, compaction::Compacting>;

struct PiState {
  // Turn requests count from here; incremented before each use ("zav-1" first).
  uint64_t next_id = 0;
  PiCompaction compaction;
  // The text streamed so far of each block of the message being streamed.
  PartialTexts partials;
  // The session's compaction threshold in tokens, asked at every settled turn
  // so that a changed setting counts from the next turn; unset or none: the
  // daemon never compacts by itself.
  std::function<std::optional<uint64_t>()> threshold;
  bool shutting_down = false;
  // Ids of the prompts sent to join a run (a steer or a follow-up) that pi
  // has not answered yet.
  std::vector<std::string> joining;
  // What notices are stamped with.
  std::shared_ptr<const zav_core::Clock> clock = zav_core::system_clock();
};

// What one object of pi gives: events to send, in order, after the reply
// (when there is one) was written.
struct Handled {
  std::vector<DriverEvent> events;
  std::optional<zav_protocol::json::Value> reply;
};

// Handles one object pi wrote. Never fails: anything it does not understand
// (not an object, no string "type", an unknown type) gives nothing.
Handled handle_event(PiState& state, const zav_protocol::json::Value& message);

// A notice of the driver: a "system" item stamped with `clock`'s time.
zav_protocol::live::TranscriptItem system_item(const zav_core::Clock& clock, std::string text);

// A question of pi's or of the daemon, without message, placeholder or prefill.
zav_protocol::live::Question make_question(std::string id, zav_protocol::types::QuestionKind kind,
                                           std::string title, std::vector<std::string> options);

// The text of one entry of a list pi sends (queued messages, extension
// options, thinking levels): a string as it is, even empty; else the first
// non-empty `block_text` of its "content", its "message" or itself. None
// when that is empty: the entry is skipped.
std::optional<std::string> entry_text(const zav_protocol::json::Value& entry);
// The texts of an array's entries, skipping those without one; empty for
// anything but an array.
std::vector<std::string> entry_texts(const zav_protocol::json::Value& list);

// "{provider}/{id}" of one entry of pi's model list; none unless both are
// strings.
std::optional<std::string> model_label(const zav_protocol::json::Value& model);
// The labels of an array's entries in order, skipping those without one.
std::vector<std::string> model_labels(const zav_protocol::json::Value& models);

}  // namespace zavd::drivers::pi
