#pragma once
// Records of live sessions and transcripts as the wire carries them: the live
// state of a thread's session with its pending questions and goal, context
// usage, transcript entries and pages, the live events that "thread.event"
// carries, attachments, and the processes that hold a session open elsewhere.
//
// Every record here is only ever sent as a JSON value (keys in byte order,
// every key present, absent values as null). The two tagged unions,
// `TranscriptItem` ("kind") and `LiveEvent` ("type"), put their tag beside the
// variant's own members in one object.
//
// Records are plain values with no I/O; any thread may use its own copies.

#include "protocol/json_value.hpp"
#include "protocol/types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav_protocol::live {

// Where a thread's goal stands.
struct GoalStatusNames {
  enum Kind : uint8_t { active, paused, blocked, usage_limited, budget_limited, complete };
  static constexpr auto wire_names = std::to_array<std::string_view>(
      {"active", "paused", "blocked", "usage-limited", "budget-limited", "complete"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
class GoalStatus : public types::WireEnum<GoalStatusNames> {
 public:
  using WireEnum::WireEnum;
  // A goal state in whatever spelling a harness reports it: every '-' and '_'
  // is dropped and only the ASCII capitals A to Z are lowered before an exact
  // match, so "usageLimited", "USAGE_LIMITED" and "-blocked-" parse while
  // "usage limited" and the empty text do not.
  static std::optional<GoalStatus> parse(std::string_view text);
};

// A question from the harness that waits for the owner's answer.
struct Question {
  std::string id;
  types::QuestionKind kind;
  std::string title;
  std::optional<std::string> message;
  std::vector<std::string> options;
  std::optional<std::string> placeholder;
  std::optional<std::string> prefill;

  json::Value to_value() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// A thread's goal, when the harness keeps one.
struct Goal {
  std::string objective;
  GoalStatus status;
  uint64_t tokens_used = 0;
  std::optional<uint64_t> token_budget;
  uint64_t time_used_seconds = 0;

  json::Value to_value() const;
  friend bool operator==(const Goal&, const Goal&) = default;
};

// The live state of one thread's session.
struct LiveStatus {
  // "pending:{}" until a starting session's harness reports its own id.
  std::string thread_id;
  types::ThreadStatus status;
  types::LiveOwner owner;
  std::optional<std::string> terminal_id;
  // Messages waiting: the daemon's own queue first, then the harness's.
  std::vector<std::string> queued;
  std::optional<std::string> error;
  std::vector<Question> questions;
  std::optional<Goal> goal;

  json::Value to_value() const;
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

// How full a session's context window is.
struct ContextUsage {
  uint64_t used = 0;
  std::optional<uint64_t> window;
  std::optional<std::string> model;

  json::Value to_value() const;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// One transcript entry, tagged by "kind". Every variant carries `ts`, so it
// sits beside the variant rather than in each.
struct TranscriptItem {
  struct User {
    std::string text;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::string text;
    std::optional<std::string> model;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct Thinking {
    std::string text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct ToolCall {
    std::optional<std::string> call_id;
    std::string name;
    // The tool's input as text, never a nested object: harnesses disagree on
    // its shape.
    std::string input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolResult {
    std::optional<std::string> call_id;
    std::string output;
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  // A notice from the harness or the daemon, such as a model change.
  struct System {
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };

  // Indexed like the alternatives of `body`.
  static constexpr std::array<std::string_view, 6> kind_names = {
      "user", "assistant", "thinking", "toolCall", "toolResult", "system"};

  std::variant<User, Assistant, Thinking, ToolCall, ToolResult, System> body;
  // Absent when the source gives no time.
  std::optional<int64_t> ts;

  std::string_view kind() const { return kind_names[body.index()]; }
  json::Value to_value() const;
  friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

// A slice of a thread's transcript; `total` counts the whole transcript.
struct TranscriptPage {
  std::vector<TranscriptItem> items;
  uint32_t total = 0;
  uint32_t offset = 0;

  json::Value to_value() const;
  friend bool operator==(const TranscriptPage&, const TranscriptPage&) = default;
};

// The params of "thread.event", tagged by "type".
struct LiveEvent {
  // The whole new live state; the thread is the one inside it.
  struct State {
    LiveStatus live;
    friend bool operator==(const State&, const State&) = default;
  };
  // A finished transcript entry.
  struct Item {
    std::string thread_id;
    TranscriptItem item;
    friend bool operator==(const Item&, const Item&) = default;
  };
  // The whole text so far of the block being streamed.
  struct Partial {
    std::string thread_id;
    types::PartialKind kind;
    std::string text;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  // The harness rewrote its stored session; clients read the transcript again.
  struct TranscriptChanged {
    std::string thread_id;
    friend bool operator==(const TranscriptChanged&, const TranscriptChanged&) = default;
  };

  // Indexed like the alternatives of `body`.
  static constexpr std::array<std::string_view, 4> type_names = {"state", "item", "partial",
                                                                 "transcriptChanged"};

  std::variant<State, Item, Partial, TranscriptChanged> body;

  std::string_view type() const { return type_names[body.index()]; }
  json::Value to_value() const;
  friend bool operator==(const LiveEvent&, const LiveEvent&) = default;
};

// A file that the owner attached.
struct Attachment {
  std::string id;
  std::string name;
  std::optional<std::string> mime;
  uint64_t size = 0;
  std::string path;

  json::Value to_value() const;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A process outside the daemon that holds a thread's session open.
struct SessionHolder {
  uint32_t pid = 0;
  std::optional<std::string> app;
  std::string command;

  json::Value to_value() const;
  friend bool operator==(const SessionHolder&, const SessionHolder&) = default;
};

// The result of closing a session's other holders.
struct CloseElsewhereResult {
  uint32_t closed = 0;
  std::vector<SessionHolder> remaining;

  json::Value to_value() const;
  friend bool operator==(const CloseElsewhereResult&, const CloseElsewhereResult&) = default;
};

}  // namespace zav_protocol::live
