#pragma once
// Typed reads of session-file lines, built on simdjson's on-demand parser.
//
// The harnesses' session files run to hundreds of megabytes, and a scan needs
// a handful of keys of each line. A LineParser walks one line's top-level
// object key by key and hands each member to the caller, who reads the
// values it names and leaves the rest: a value that is not read is skipped
// without being built (a message's whole content costs a pass over its
// bytes). A line that does not parse is only counted by the importers, so no
// exact error text is kept here; the protocol's own reader is the one with
// fixed texts.
//
// What "does not parse" covers: bytes that are not UTF-8, a value or string
// cut off (a line still being written), anything after the object, and any
// malformed value the caller reads. A value that is skipped is checked only
// for its brackets and strings, so a skipped "[1 2]" passes.
//
// A LineParser keeps its buffers between lines, and leaves them to the next
// LineParser made on its thread when it is dropped (unless a long line grew
// them), so that a scan of thousands of files allocates them once per
// thread. One LineParser is used from one thread at a time. The views a
// JsonField gives are valid until the next line is parsed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zav_import::util {

class LineParser;

// One member value of the line being read. Each read consumes the value; a
// read of the wrong kind fails and leaves the line unusable (the parse then
// reports failure).
class JsonField {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  // The kind of the value, without consuming it. False on a malformed value.
  bool kind(Kind& out);

  // A string's content, unescaped.
  bool get_string(std::string_view& out);
  // A string's content into `out`; a value of another kind is left unread
  // and `out` unchanged, which is no failure.
  bool get_text(std::optional<std::string_view>& out);
  bool get_bool(bool& out);
  // A non-negative integer that fits 64 bits.
  bool get_u64(uint64_t& out);
  // The value's JSON text as it stands in the line.
  bool get_raw(std::string_view& out);

  // Walks an object value's members: `fn(key, field)` for each, in text
  // order; `fn` returns false to stop and fail. Keys are unescaped.
  // How `members` and LineParser::read_object call back: the caller's
  // function object and a function that invokes it.
  using Thunk = bool (*)(void*, std::string_view, JsonField&);

  template <typename Fn>
  bool members(Fn&& fn) {
    return members_impl(&fn, [](void* ctx, std::string_view key, JsonField& field) {
      return (*static_cast<std::remove_reference_t<Fn>*>(ctx))(key, field);
    });
  }

 private:
  friend class LineParser;
  explicit JsonField(void* value) : m_value(value) {}
  bool members_impl(void* ctx, Thunk thunk);

  void* m_value;  // the simdjson value, owned by the parse in progress
};

class LineParser {
 public:
  LineParser();
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // Parses `line` as one JSON object and calls `fn(key, field)` for each of
  // its members in text order. True when the whole line is a well-formed
  // object and every `fn` returned true; false otherwise. `line` need not
  // outlive the call (it is copied into a padded buffer).
  template <typename Fn>
  bool read_object(std::string_view line, Fn&& fn) {
    return read_object_impl(line, &fn, [](void* ctx, std::string_view key, JsonField& field) {
      return (*static_cast<std::remove_reference_t<Fn>*>(ctx))(key, field);
    });
  }

 private:
  bool read_object_impl(std::string_view line, void* ctx, JsonField::Thunk thunk);

  struct Impl;
  // What take_buffers hands out and leave_buffers keeps: this thread's.
  static std::vector<std::unique_ptr<Impl>>& spare_buffers();
  static std::unique_ptr<Impl> take_buffers();
  static void leave_buffers(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

}  // namespace zav_import::util
