#pragma once
// The process's log: one line per event on standard error, in the form
//
//   2026-03-05T09:14:07.250613Z  INFO zavd::server: listening port=8080
//
// (UTC time, level right-aligned in five characters, the emitting module's
// target, the message, then `name=value` fields). A Filter read from ZAV_LOG
// decides which events are written; NO_COLOR turns the ANSI colours off.
//
// The writer is process-wide state rather than an object passed around so
// that any module can log without plumbing; it is configured once at start-up
// by `install` and is safe to use from any thread at any time, before and
// after `install`. Logging never throws and never fails the caller: a line
// that cannot be written is dropped.

#include "zav_core/utf8.hpp"

#include <chrono>
#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zav_core::log {

enum class Level { trace, debug, info, warn, error };
enum class Colours { off, on };

// A named value attached to an event. The value is kept as plain text; the
// name is borrowed and must outlive the Field, which in practice means a
// string literal.
struct Field {
  Field(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  template <typename T>
  requires std::is_arithmetic_v<T> Field(std::string_view field_name, T number)
      : name(field_name), value(arithmetic_text(number)) {}
  // A template so that a string literal does not also convert to a path and
  // make the string overload ambiguous.
  template <typename P>
  requires std::same_as<P, std::filesystem::path> Field(std::string_view field_name, const P& path)
      : name(field_name), value(utf8::lossy(path.native())) {}

  std::string_view name;
  std::string value;

 private:
  template <typename T>
  static std::string arithmetic_text(T number) {
    if constexpr (std::is_same_v<T, bool>) {
      return number ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
      return std::string(1, number);
    } else if constexpr (std::is_floating_point_v<T>) {
      return number_text(static_cast<double>(number));
    } else if constexpr (std::is_signed_v<T>) {
      return number_text(static_cast<long long>(number));
    } else {
      return number_text(static_cast<unsigned long long>(number));
    }
  }
  // Shortest round-trip forms, kept out of line so this header needs no fmt.
  static std::string number_text(long long number);
  static std::string number_text(unsigned long long number);
  static std::string number_text(double number);
};

// Which events are written, from the ZAV_LOG syntax: comma-separated
// directives, each a level ("trace" … "error", or "off"), a target prefix
// "=" a level, or a bare target (every level of it). The longest target
// directive that matches an event's target decides; otherwise the last bare
// level does; otherwise "info". A default-constructed Filter is "info".
class Filter {
 public:
  Filter() = default;

  // Nullopt when any directive is malformed: an unknown level word or a target
  // with characters other than ASCII letters, digits, '_' and ':'. Blank and
  // empty directives are skipped, so "" parses to the default.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter for the value of ZAV_LOG (nullptr when unset). An unset, empty
  // or malformed value gives the default rather than an error, so a typo never
  // stops the daemon from starting.
  static Filter from_env(const char* zav_log);

  bool enabled(Level level, std::string_view target) const;

 private:
  // The least severe level let through; `off` lets nothing through.
  enum class Floor { trace, debug, info, warn, error, off };
  struct Directive {
    std::string target;
    Floor floor;
  };

  std::vector<Directive> m_targets;
  Floor m_default = Floor::info;
};

// Colours for the value of NO_COLOR (nullptr when unset): on unless it is set
// to a non-empty value. A value that is not valid UTF-8 counts as unset.
Colours colours_from_env(const char* no_color);

// One complete event line, ending in "\n". Message and values are written as
// they are, whatever bytes they hold.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, Colours colours);

// Replaces the process-wide settings; safe while other threads are logging.
// Until the first call the filter is the default and colours are off.
void install(Filter filter, Colours colours) noexcept;

// Whether an event would be written; lets a caller skip building costly fields.
bool enabled(Level level, std::string_view target) noexcept;

// Writes the event if the filter lets it through, as a single write(2) so that
// lines from different threads never interleave.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  write(Level::error, target, message, fields);
}

// Sends lines to `fd` instead of standard error and returns the previous fd.
// For tests; the caller keeps ownership of the descriptor.
int set_output_fd(int fd) noexcept;

}  // namespace zav_core::log
