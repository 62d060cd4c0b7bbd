// Feeds arbitrary bytes, as one session-file line, to the line parser the
// importers read every session file with, and holds it to the strict JSON
// reader:
// - nothing throws or crashes, whatever the callbacks read or skip;
// - a line the strict reader takes as an object reads whole through the
//   parser, member by member, to an equal value; reads with the typed calls
//   (a string's text, an unsigned number, a boolean, an object's raw text)
//   agree with it; and the line also reads when every value is skipped;
// - a line the parser reads whole is one the strict reader takes too (apart
//   from the strict reader's nesting limit).
// The parser is one for the whole run, as each scan thread keeps one, so its
// buffers carry over from line to line.

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "reader_checks.hpp"
#include "zav_import/line_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = zav_protocol::json;
using zav_import::util::JsonField;
using zav_import::util::LineParser;
using Kind = JsonField::Kind;

LineParser& parser() {
  static LineParser instance;
  return instance;
}

// What reading a line whole found out beside its value.
struct Walk {
  bool repeated_key = false;
};

bool read_whole(JsonField& field, json::Value& out, Walk& walk);

bool read_members(JsonField& field, json::Value& out, Walk& walk) {
  out = json::Value::object();
  return field.members([&](std::string_view key, JsonField& member) {
    json::Value value;
    if (!read_whole(member, value, walk)) {
      return false;
    }
    const std::string name(key);
    walk.repeated_key |= out.contains(name);
    out[name] = std::move(value);
    return true;
  });
}

// A value's raw text must itself be strict JSON; a skipped array's is
// checked only for its brackets and strings, so it may not be.
bool read_raw(JsonField& field, json::Value& out) {
  std::string_view raw;
  if (!field.get_raw(raw)) {
    return false;
  }
  auto parsed = json::parse(raw);
  if (!parsed.ok()) {
    return false;
  }
  out = std::move(parsed).value();
  return true;
}

// Reads one value whole: objects member by member, strings unescaped, the
// rest from their raw text.
bool read_whole(JsonField& field, json::Value& out, Walk& walk) {
  Kind kind{};
  if (!field.kind(kind)) {
    return false;
  }
  switch (kind) {
    case Kind::object:
      return read_members(field, out, walk);
    case Kind::string: {
      std::string_view text;
      if (!field.get_string(text)) {
        return false;
      }
      out = std::string(text);
      return true;
    }
    case Kind::boolean: {
      bool value = false;
      if (!field.get_bool(value)) {
        return false;
      }
      out = value;
      return true;
    }
    case Kind::null:
    case Kind::number:
    case Kind::array:
      return read_raw(field, out);
  }
  return false;
}

// Reads one top-level member with the typed call its strict value calls for
// and checks they agree.
bool read_typed(JsonField& field, const json::Value& expected) {
  if (expected.is_string()) {
    std::optional<std::string_view> text;
    return field.get_text(text) && text && *text == expected.get_ref<const std::string&>();
  }
  if (expected.is_number_unsigned()) {
    uint64_t value = 0;
    return field.get_u64(value) && value == expected.get<uint64_t>();
  }
  if (expected.is_boolean()) {
    bool value = false;
    return field.get_bool(value) && value == expected.get<bool>();
  }
  if (expected.is_number()) {
    // Not an unsigned 64-bit number: left unread, as a reader of counts does.
    std::optional<std::string_view> text;
    return field.get_text(text) && !text;
  }
  json::Value value;
  return read_raw(field, value) && value == expected;
}

void check_line(std::string_view line) {
  auto strict = json::parse(line);
  const bool strict_object = strict.ok() && strict->is_object();

  json::Value whole;
  Walk walk;
  const bool read = parser().read_object(line, [&](std::string_view key, JsonField& field) {
    json::Value value;
    if (!read_whole(field, value, walk)) {
      return false;
    }
    const std::string name(key);
    walk.repeated_key |= whole.contains(name);
    whole[name] = std::move(value);
    return true;
  });
  if (read && whole.is_null()) {
    whole = json::Value::object();
  }

  if (!strict_object) {
    const bool too_deep =
        !strict.ok() && strict.error().message().starts_with("recursion limit exceeded");
    zav_fuzz::check(!read || too_deep, "the parser read a line the strict reader refuses",
                    strict.ok() ? "not an object" : strict.error().message());
    return;
  }
  zav_fuzz::check(read, "the parser refused a strict JSON object", line);
  zav_fuzz::check(whole == *strict, "the parser read another value than the strict reader",
                  json::to_compact(whole));

  const bool skipped =
      parser().read_object(line, [](std::string_view, JsonField&) { return true; });
  zav_fuzz::check(skipped, "the parser refused a strict JSON object once its values were skipped",
                  line);

  // A repeated key's earlier values are not in the strict value to check
  // against.
  if (!walk.repeated_key) {
    const bool typed = parser().read_object(line, [&](std::string_view key, JsonField& field) {
      return read_typed(field, strict->at(std::string(key)));
    });
    zav_fuzz::check(typed, "a typed read disagrees with the strict reader", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] { check_line(line); });
  return 0;
}
