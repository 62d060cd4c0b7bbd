#pragma once
// Closed enumerations shared by the wire, the store and the daemon. Each
// member has one wire name: its JSON form (a string) and, where the store
// keeps it, its stored text.
//
// Every enumeration is a small class around a nested unscoped enum, so that
// members read as `Harness::claude`, the class converts to its `Kind` for
// `switch` and comparisons, and the class can carry its own parse and read
// functions. Members are numbered from 0 in declared order; `all` and
// `wire_names` list them in that order. The number never crosses the wire.
// A default-constructed value is the first member, so records holding one
// can be built field by field.
//
// Only the enumerations that arrive inside request params or the daemon's
// own files have `from_value`; the others are only ever written.

#include "protocol/json_value.hpp"
#include "zav_core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace zav_protocol::types {

// The position of `text` among `names`, compared exactly; none otherwise.
std::optional<size_t> position_of(std::span<const std::string_view> names, std::string_view text);

// The command-line program behind a thread or agent.
class Harness {
 public:
  enum Kind : uint8_t { pi, hermes, claude, codex, gemini, cursor, antigravity, shell };
  static constexpr std::array<Kind, 8> all = {pi,     hermes, claude,      codex,
                                              gemini, cursor, antigravity, shell};
  static constexpr std::array<std::string_view, 8> wire_names = {
      "pi", "hermes", "claude", "codex", "gemini", "cursor", "antigravity", "shell"};

  constexpr Harness() = default;
  constexpr Harness(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  // Exact and case-sensitive: "Claude" and "cursor-agent" (a program name)
  // give none, as does the empty text.
  static std::optional<Harness> parse(std::string_view text);
  // The wire reader (see json::read_unit_variant).
  static zav_core::Result<Harness> from_value(const json::Value& value);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// The origin of imported records. Unlike Harness it has "varne", before
// "antigravity".
class ImportSource {
 public:
  enum Kind : uint8_t { pi, hermes, claude, codex, varne, antigravity };
  static constexpr std::array<Kind, 6> all = {pi, hermes, claude, codex, varne, antigravity};
  static constexpr std::array<std::string_view, 6> wire_names = {"pi",    "hermes", "claude",
                                                                 "codex", "varne",  "antigravity"};

  constexpr ImportSource() = default;
  constexpr ImportSource(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  // Exact and case-sensitive; none otherwise.
  static std::optional<ImportSource> parse(std::string_view text);
  static zav_core::Result<ImportSource> from_value(const json::Value& value);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// Where a thread stands.
class ThreadStatus {
 public:
  enum Kind : uint8_t { idle, running, needs_input, done, failed };
  static constexpr std::array<Kind, 5> all = {idle, running, needs_input, done, failed};
  static constexpr std::array<std::string_view, 5> wire_names = {"idle", "running", "needs-input",
                                                                 "done", "failed"};

  constexpr ThreadStatus() = default;
  constexpr ThreadStatus(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  // The store's status column: "running", "needs-input", "done" and "failed"
  // read as themselves; any other text, however odd, is idle.
  static ThreadStatus from_stored(std::string_view text);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// How a sent message joins the conversation: start a turn, add to the running
// turn, or queue it for after the turn.
class SendMode {
 public:
  enum Kind : uint8_t { prompt, steer, follow_up };
  static constexpr std::array<Kind, 3> all = {prompt, steer, follow_up};
  static constexpr std::array<std::string_view, 3> wire_names = {"prompt", "steer", "follow-up"};

  constexpr SendMode() = default;
  constexpr SendMode(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  static zav_core::Result<SendMode> from_value(const json::Value& value);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// What a terminal runs: a login shell, a resumed harness session, or a given
// command line.
class TerminalKind {
 public:
  enum Kind : uint8_t { shell, resume, command };
  static constexpr std::array<Kind, 3> all = {shell, resume, command};
  static constexpr std::array<std::string_view, 3> wire_names = {"shell", "resume", "command"};

  constexpr TerminalKind() = default;
  constexpr TerminalKind(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  static zav_core::Result<TerminalKind> from_value(const json::Value& value);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

class TerminalState {
 public:
  enum Kind : uint8_t { running, exited };
  static constexpr std::array<Kind, 2> all = {running, exited};
  static constexpr std::array<std::string_view, 2> wire_names = {"running", "exited"};

  constexpr TerminalState() = default;
  constexpr TerminalState(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// Where a slash command runs: in the chat through the driver, in the daemon
// itself, or typed into a terminal.
class CommandRun {
 public:
  enum Kind : uint8_t { chat, native, terminal };
  static constexpr std::array<Kind, 3> all = {chat, native, terminal};
  static constexpr std::array<std::string_view, 3> wire_names = {"chat", "native", "terminal"};

  constexpr CommandRun() = default;
  constexpr CommandRun(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;
  static zav_core::Result<CommandRun> from_value(const json::Value& value);

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// A pending question: pick an option, answer yes or no, type one line, or
// edit a longer text.
class QuestionKind {
 public:
  enum Kind : uint8_t { select, confirm, input, editor };
  static constexpr std::array<Kind, 4> all = {select, confirm, input, editor};
  static constexpr std::array<std::string_view, 4> wire_names = {"select", "confirm", "input",
                                                                 "editor"};

  constexpr QuestionKind() = default;
  constexpr QuestionKind(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// Who holds a live session: nobody, the daemon's driver, or a terminal.
class LiveOwner {
 public:
  enum Kind : uint8_t { none, driver, terminal };
  static constexpr std::array<Kind, 3> all = {none, driver, terminal};
  static constexpr std::array<std::string_view, 3> wire_names = {"none", "driver", "terminal"};

  constexpr LiveOwner() = default;
  constexpr LiveOwner(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// What a streamed partial text is: reply text, reasoning, or tool output.
class PartialKind {
 public:
  enum Kind : uint8_t { assistant, thinking, tool };
  static constexpr std::array<Kind, 3> all = {assistant, thinking, tool};
  static constexpr std::array<std::string_view, 3> wire_names = {"assistant", "thinking", "tool"};

  constexpr PartialKind() = default;
  constexpr PartialKind(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

// The kind of a listening process in the dev-server list.
class ServerKind {
 public:
  enum Kind : uint8_t { dev, service, agent, app };
  static constexpr std::array<Kind, 4> all = {dev, service, agent, app};
  static constexpr std::array<std::string_view, 4> wire_names = {"dev", "service", "agent", "app"};

  constexpr ServerKind() = default;
  constexpr ServerKind(Kind kind) : m_kind(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return m_kind; }

  std::string_view wire_name() const { return wire_names[m_kind]; }
  json::Value to_value() const;

  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }

 private:
  Kind m_kind{};
};

}  // namespace zav_protocol::types
