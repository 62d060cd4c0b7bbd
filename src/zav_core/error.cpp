/*
 * Builds errors and renders them as text. The named constructors set a message and a kind, and
 * context then stacks a new message on top while errno, kind and detail stay as they were. Both
 * renderings walk the message and then the causes from front to back.
 */
#include "zav_core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zav_core {

Error Error::os(int errnum) {
  Error e(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
  e.m_os_code = errnum;
  return e;
}

// Call it before anything else that may overwrite errno.
Error Error::last_os() { return os(errno); }

Error Error::not_found(std::string message) {
  return Error(std::move(message)).with_kind(ErrorKind::not_found);
}

Error Error::invalid(std::string message) {
  return Error(std::move(message)).with_kind(ErrorKind::invalid);
}

Error Error::busy(std::string message) {
  return Error(std::move(message)).with_kind(ErrorKind::busy);
}

Error Error::refused(std::string message) {
  return Error(std::move(message)).with_kind(ErrorKind::refused);
}

Error Error::not_supported(std::string message) {
  return Error(std::move(message)).with_kind(ErrorKind::not_supported);
}

Error Error::process_failed(std::string message) {
  return Error(std::move(message)).with_kind(ErrorKind::process_failed);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  // The move selects the rvalue overload; without it this function would call itself without end.
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  // The old message has to leave m_message before the next line overwrites it. Message "b" over
  // causes {"a"} given context "c" becomes "c" over {"b", "a"}.
  m_causes.insert(m_causes.begin(), std::move(m_message));
  m_message = std::move(message);
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out = m_message;
  for (const auto& cause : m_causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

namespace {

// Appends `text` with every line after its first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // On the last line the count is npos, which substr cuts down to what is left.
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) {
      return;
    }
    out += '\n';
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string Error::debug() const {
  std::string out = m_message;
  if (m_causes.empty()) {
    return out;
  }
  out += "\n\nCaused by:";
  if (m_causes.size() == 1) {
    out += "\n    ";
    append_indented(out, m_causes.front(), 4);
    return out;
  }
  for (size_t i = 0; i < m_causes.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    // Seven blanks equal the prefix above, five for the number and two for ": ", so continuation
    // lines start under the text.
    append_indented(out, m_causes[i], 7);
  }
  return out;
}

}  // namespace zav_core
