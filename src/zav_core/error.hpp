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
// A kind lets a caller recognise an error without matching its text; the
// daemon's wire edge turns it into a JSON-RPC code, in one place. An optional
// errno keeps the operating system's code for callers that react to, say,
// ENOENT.

#include <string>
#include <string_view>
#include <vector>

namespace zav_core {

// What sort of failure an error is. Most are the request's doing rather than
// the program's: the daemon's wire edge answers each with its own code.
enum class ErrorKind {
  failure,          // the program's own failure: none of the below
  not_found,        // something the request names is not there
  invalid,          // a value the request carries is refused
  busy,             // held elsewhere or already under way: may succeed later
  refused,          // not possible in this state
  not_supported,    // not possible for this harness or thread at all
  process_failed,   // a child process failed to start or stopped under us
  already_running,  // another daemon holds the data directory
  corrupt,          // a database file is damaged
};

class Error {
 public:
  explicit Error(std::string message) : m_message(std::move(message)) {}

  // The operating system's error for `errnum`, as "<strerror text> (os error N)".
  static Error os(int errnum);
  // The same for the current errno.
  static Error last_os();
  // An error of that kind.
  static Error not_found(std::string message);
  static Error invalid(std::string message);
  static Error busy(std::string message);
  static Error refused(std::string message);
  static Error not_supported(std::string message);
  static Error process_failed(std::string message);

  // A copy of this error as the cause of a new outer message.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return m_message; }
  const std::vector<std::string>& causes() const { return m_causes; }
  // The errno this error started from, 0 when it did not come from the system.
  int os_code() const { return m_os_code; }
  // Kept through `context`; `failure` unless set.
  ErrorKind kind() const { return m_kind; }
  Error&& with_kind(ErrorKind kind) && {
    m_kind = kind;
    return std::move(*this);
  }
  // Structured details for the client, as JSON text (empty when none); the
  // wire edge sends them as the error's data. Kept through `context`.
  const std::string& detail() const { return m_detail; }
  Error&& with_detail(std::string json) && {
    m_detail = std::move(json);
    return std::move(*this);
  }

  // A copy of kind `failure`: for an error from below that is the program's
  // own failure here, whatever it meant there.
  [[nodiscard]] Error as_failure() const {
    Error copy = *this;
    copy.m_kind = ErrorKind::failure;
    return copy;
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
  ErrorKind m_kind = ErrorKind::failure;
  std::string m_detail;
};

}  // namespace zav_core
