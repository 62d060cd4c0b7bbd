#pragma once
// Small values that the store keeps as JSON text in its columns, and that
// (except Grants) also cross the wire:
//
//   ScheduleWhen       schedules.when_json     a schedule's timetable
//   ScheduleRunStatus  schedules.last_status   how the last run ended (a bare word)
//   Grants             threads.grants          folders and rules granted to a chat
//   DaemonSettings     settings 'daemon'       daemon-wide options
//
// Store text is compact JSON with keys in declared order; wire values are
// `json::Value`s, so their keys come out in byte order.
//
// Reading store text goes through the text `Reader`, so a key repeated in the
// text is refused and errors end in " at line L column C"; anything but white
// space after the value fails too. Reading a wire value gives errors without
// a position, and cannot see a repeated key. No store failure reaches anyone:
// the `..._or_...` functions give the fallback the store uses.

#include "protocol/json_value.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav_protocol::types {

// A schedule's timetable, tagged by "kind". Reading checks no range and no
// syntax (every 0 minutes and any cron text are well-formed); the schedule
// code validates them when a schedule is saved.
struct ScheduleWhen {
  // One run at `at`, milliseconds since the Unix epoch.
  struct Once {
    int64_t at = 0;
    friend bool operator==(const Once&, const Once&) = default;
  };
  struct Every {
    uint32_t minutes = 0;
    friend bool operator==(const Every&, const Every&) = default;
  };
  // A cron expression, parsed by the schedule code.
  struct Cron {
    std::string expr;
    friend bool operator==(const Cron&, const Cron&) = default;
  };

  std::variant<Once, Every, Cron> rule;

  // {"kind":"every","minutes":60}: the tag first, then the variant's field.
  std::string to_store() const;
  json::Value to_value() const;

  // An object (keys in any order, the tag anywhere, other keys ignored) or an
  // array [tag, field].
  static zav_core::Result<ScheduleWhen> from_store(std::string_view text);
  static zav_core::Result<ScheduleWhen> from_value(const json::Value& value);
  // Every 60 minutes when the text cannot be read.
  static ScheduleWhen from_store_or_default(std::string_view text);

  friend bool operator==(const ScheduleWhen&, const ScheduleWhen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ScheduleWhen& when) {
    return out << when.to_store();
  }
};

// How a schedule's last run ended. Stored as the bare word, not JSON-quoted;
// sent as a JSON string; never read from the wire.
struct ScheduleRunStatusNames {
  enum Kind : uint8_t { running, done, failed, skipped, stopped };
  static constexpr auto wire_names =
      std::to_array<std::string_view>({"running", "done", "failed", "skipped", "stopped"});
  friend std::ostream& operator<<(std::ostream& out, Kind kind) { return out << wire_names[kind]; }
};
class ScheduleRunStatus : public WireEnum<ScheduleRunStatusNames> {
 public:
  using WireEnum::WireEnum;
  std::string_view to_store() const { return wire_name(); }
  // Exact and case-sensitive; the store treats none ("Done" included) as no
  // status.
  static std::optional<ScheduleRunStatus> from_store(std::string_view text);
};

// Folders and permission rules the owner granted one thread's chat, in the
// order granted. Only ever stored.
struct Grants {
  std::vector<std::string> dirs;
  std::vector<std::string> rules;

  // Both keys always: {"dirs":[],"rules":[]} when empty.
  std::string to_store() const;
  // An object whose absent keys give empty lists, or an array [dirs, rules]
  // whose missing trailing elements do.
  static zav_core::Result<Grants> from_store(std::string_view text);
  // The store reads an unreadable value like no grants at all.
  static Grants from_store_or_empty(std::string_view text);

  friend bool operator==(const Grants&, const Grants&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Grants& grants) {
    return out << grants.to_store();
  }
};

// Daemon-wide options. The range the owner may set is the RPC method's
// business, not the reader's.
struct DaemonSettings {
  // Context-compaction threshold in tokens; absent when unset.
  std::optional<uint64_t> compact_at;

  // {"compactAt":null} when absent: the key is always written.
  std::string to_store() const;
  json::Value to_value() const;
  // An object ("compactAt" null or absent gives absent, other keys ignored)
  // or an array [compactAt] that may be empty.
  static zav_core::Result<DaemonSettings> from_store(std::string_view text);
  static zav_core::Result<DaemonSettings> from_value(const json::Value& value);
  // The defaults when the text cannot be read.
  static DaemonSettings from_store_or_default(std::string_view text);

  friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
  friend std::ostream& operator<<(std::ostream& out, const DaemonSettings& settings) {
    return out << settings.to_store();
  }
};

}  // namespace zav_protocol::types
