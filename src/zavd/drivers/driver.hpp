#pragma once
// The contract between a live session and the driver of its harness. A
// driver is one runner task that owns the harness's process (when it has
// one) and its protocol state; the session talks to it through two unbounded
// queues: `DriverCommand`s in, `DriverEvent`s out. Neither side ever waits on
// a send.
//
// The runner's side of the contract, kept by every driver:
// - commands are taken in the order they were sent;
// - `SessionId` is sent as soon as the harness's session is known;
// - `Shutdown`, or the command queue closing because every sender was
//   dropped, starts an orderly stop that ends with `Exited` without a text;
// - a harness that ends on its own ends with `Exited` and the reason;
// - `Exited` is the last event, after which the event sender is dropped;
// - an event whose receiver is gone is ignored.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/runtime/queue.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zavd::state {
class AppState;
}
namespace zavd::runtime {
class BlockingPool;
}

namespace zavd::drivers {

// The owner's message and the paths of its image attachments.
struct Prompt {
  std::string text;
  std::vector<std::string> images;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// The coordinator's tool endpoint offered to a harness.
struct McpEndpoint {
  std::string url;    // "http://127.0.0.1:{port}/mcp"
  std::string token;  // the coordinator's tool key
};

// Where a session's compaction threshold is read: the daemon's limits, for
// the thread's agent when it has one.
struct CompactSource {
  std::optional<std::string> agent_id;
  std::shared_ptr<state::AppState> state;
};

// What a runner uses of the daemon around it, as the options carry it.
struct DriverContext {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const zav_core::Environment> environment;
  runtime::BlockingPool* blocking = nullptr;
};

struct DriverOptions {
  std::string cwd;
  zav_protocol::types::Grants grants;
  std::optional<zav_protocol::types::SessionRef> session;  // none: a new conversation
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> instructions;
  std::optional<std::string> profile;  // used when `session` carries none
  std::optional<McpEndpoint> mcp;      // coordinator sessions only
  std::optional<CompactSource> compact;
  zav_protocol::types::Harness harness;
  uint8_t autonomy = 3;  // 0 to 3
  // Where the runner and its child's reading tasks run; a driver that starts
  // a runner fails without one.
  boost::asio::any_io_executor executor;
  // The variables the harness program is found by and started with; none:
  // the process's own.
  std::shared_ptr<const zav_core::Environment> environment;
  // What the driver's notices are stamped with; none: the system clock.
  std::shared_ptr<const zav_core::Clock> clock;
  // The pool for the driver's file and database reads (which outlives
  // every driver).
  runtime::BlockingPool* blocking = nullptr;
  // The daemon's data directory, for the private files a driver writes.
  std::filesystem::path data_dir;

  DriverContext context() const { return DriverContext{executor, environment, blocking}; }
};

namespace command {
struct Prompt {
  drivers::Prompt prompt;
};
struct Steer {
  drivers::Prompt prompt;
};
struct FollowUp {
  drivers::Prompt prompt;
};
struct Interrupt {};
struct SetModel {
  std::string model;
};
struct SlashCommand {
  std::string name;
  std::string args;
};
struct Answer {
  std::string question_id;
  std::optional<std::string> value;
  std::optional<bool> cancelled;  // absent counts as false
  std::optional<bool> confirmed;  // absent: no confirmation given, not false
};
struct Shutdown {};
}  // namespace command

using DriverCommand =
    std::variant<command::Prompt, command::Steer, command::FollowUp, command::Interrupt,
                 command::SetModel, command::SlashCommand, command::Answer, command::Shutdown>;

// The prompt a command carries (a prompt, a steer or a follow-up), or null.
// For harnesses that take every message the same way.
const Prompt* prompt_of(const DriverCommand& command);

// A record of a harness's session file: the file of session `session_id`,
// the record `id`.
struct SessionRecord {
  std::string session_id;
  std::string id;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

namespace event {
// The session key in its importer's import-key form ("pi:{id}",
// "hermes:{profile}:{id}").
struct SessionId {
  std::string key;
};
struct TurnStarted {};
struct Item {
  zav_protocol::live::TranscriptItem item;
};
// The whole text so far of the block being streamed, not the newest piece.
struct Partial {
  zav_protocol::types::PartialKind kind;
  std::string text;
};
struct Queue {
  std::vector<std::string> messages;
};
// `no_dequeue`: the turn was cut short, so the session sends no queued
// message by itself. `last_record`: the turn's last record, for a harness
// that writes its records to its session file only after it reports the
// turn's end; the re-import after the turn waits for it.
struct TurnEnded {
  explicit TurnEnded(bool cut_short = false, std::optional<SessionRecord> last = std::nullopt)
      : no_dequeue(cut_short), last_record(std::move(last)) {}
  bool no_dequeue;
  std::optional<SessionRecord> last_record;
};
struct TurnError {
  std::string text;
};
struct Context {
  zav_protocol::live::ContextUsage usage;
};
struct Commands {
  std::string key;
  std::vector<zav_protocol::types::SlashCommand> list;
};
struct Question {
  zav_protocol::live::Question question;
};
struct Grants {
  zav_protocol::types::Grants grants;
};
struct QuestionDone {
  std::string id;
};
struct Goal {
  std::optional<zav_protocol::live::Goal> goal;  // none: cleared
};
struct TranscriptChanged {};
// The runner's last event: no text after an orderly stop, else why it ended.
struct Exited {
  std::optional<std::string> reason;
};
}  // namespace event

using DriverEvent =
    std::variant<event::SessionId, event::TurnStarted, event::Item, event::Partial, event::Queue,
                 event::TurnEnded, event::TurnError, event::Context, event::Commands,
                 event::Question, event::Grants, event::QuestionDone, event::Goal,
                 event::TranscriptChanged, event::Exited>;

using CommandSender = runtime::Queue<DriverCommand>::Sender;
using CommandReceiver = runtime::Queue<DriverCommand>::Receiver;
using EventSender = runtime::Queue<DriverEvent>::Sender;
using EventReceiver = runtime::Queue<DriverEvent>::Receiver;

// What a started driver gives back. Dropping `commands` stops the driver as
// `Shutdown` would.
struct DriverHandle {
  std::optional<pid_t> pid;  // the harness process, which leads its own group
  CommandSender commands;
  bool can_steer = false;
  bool can_follow_up = false;
  bool echoes_prompt = false;
  std::unique_ptr<EventReceiver> events;
};

// Starts the driver of `options.harness`. A harness without a driver
// (gemini, cursor, shell) fails with "{wire name} has no structured driver
// yet"; a failure before the runner exists (the program is missing or cannot
// be spawned) is the start's error. Never waits for the harness to answer.
zav_core::Result<DriverHandle> start_driver(DriverOptions options);

// The compaction threshold of a session in tokens: the agent's own limit,
// else the daemon-wide one; none without a source or a limit.
std::optional<uint64_t> compact_limit(const std::optional<CompactSource>& source);

// A token count for messages to the owner: "999", "1k", "2k", "1000k", "1M",
// "1.1M".
std::string format_tokens(uint64_t count);

// The text of one content value of a harness message: a string itself, an
// array's text blocks joined by "\n", an object's text "text"; else "".
std::string block_text(const zav_protocol::json::Value& value);

// The streamed text of the blocks of the message being streamed, by block
// index and kind. Owned by one runner.
class PartialTexts {
 public:
  // Appends `piece` to the block's text and returns the whole text so far.
  std::string append(uint64_t index, zav_protocol::types::PartialKind kind, std::string_view piece);
  void clear() { m_entries.clear(); }

 private:
  struct Entry {
    uint64_t index;
    zav_protocol::types::PartialKind kind;
    std::string text;
  };
  std::vector<Entry> m_entries;
};

}  // namespace zavd::drivers
