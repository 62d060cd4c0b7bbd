#pragma once
// Error: the one error value of the program. It is a message plus the chain of
// causes beneath it, outermost first. Wrapping an error with `context` pushes
// the old message down into the causes, so "create /x" over "Permission
// denied (os error 13)" reads top-down like a stack of what was being done.
//
// Two renderings exist: `one_line` (everything joined by ": ") for logs, wire
// messages and stored texts, and `debug` (message, blank line, "Caused by:",
// then the causes) for the "Error: " line printed when the program exits.
//
// An optional kind tag lets a caller recognise an error without matching its
// text; an optional errno keeps the operating system's code for callers that
// react to, say, ENOENT.

#include <string>
#include <string_view>
#include <vector>

namespace zav_core {

// Kinds of errors that are the request's doing rather than the program's
// failure: something it names is not there, or a value it carries is refused.
// The daemon's wire edge answers them with their own codes.
inline constexpr std::string_view k_not_found = "not found";
inline constexpr std::string_view k_invalid = "invalid";
// Held elsewhere or already under way: the same request may succeed later.
inline constexpr std::string_view k_busy = "busy";

class Error {
 public:
  explicit Error(std::string message) : m_message(std::move(message)) {}

  // The operating system's error for `errnum`, as "<strerror text> (os error N)".
  static Error os(int errnum);
  // The same for the current errno.
  static Error last_os();
  // An error of kind `k_not_found` or `k_invalid`.
  static Error not_found(std::string message);
  static Error invalid(std::string message);
  static Error busy(std::string message);

  // A copy of this error as the cause of a new outer message.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return m_message; }
  const std::vector<std::string>& causes() const { return m_causes; }
  // The errno this error started from, 0 when it did not come from the system.
  int os_code() const { return m_os_code; }
  // A short machine-readable tag (empty when none); kept through `context`.
  const std::string& kind() const { return m_kind; }
  Error&& with_kind(std::string kind) && {
    m_kind = std::move(kind);
    return std::move(*this);
  }

  // Message and causes joined by ": ".
  std::string one_line() const;
  // Message; then, when there are causes, a blank line, "Caused by:" and one
  // line per cause (indented four blanks for a single cause, numbered from 0
  // and right-aligned in five characters for several).
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string m_message;
  std::vector<std::string> m_causes;
  int m_os_code = 0;
  std::string m_kind;
};

}  // namespace zav_core
