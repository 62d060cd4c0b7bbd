/*
 * Converts small stored settings between records, compact JSON text and parsed JSON values. Text
 * is read through a forward-only cursor and ends with a check that nothing follows, while parsed
 * values are inspected in place. For ScheduleWhen both routes meet in the same helpers: the tag is
 * turned into an index, and that index selects the field name, the error text and the variant
 * alternative. Grants and DaemonSettings instead fill their fields directly, with the array form
 * going through a shared slot reader. The fallback functions call from_store and replace any error
 * with a fixed record.
 */
#include "protocol/stored.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/value_read.hpp"

#include <span>
#include <utility>

namespace zav_protocol::types {

using json::Reader;
using json::Value;
using zav_core::Result;

namespace {

// Gives a reading error from a parsed value the text reader's position.
template <typename T>
Result<T> at_cursor(const Reader& reader, Result<T> result) {
  // The helpers that work on parsed values know no position. Repeating their message through the
  // reader adds the cursor's place, which by then is the end of the whole object or array and not
  // the offending field.
  if (!result.ok()) {
    return reader.error(result.error().message());
  }
  return result;
}

// ---- ScheduleWhen ----------------------------------------------------------

// Indexed like the alternatives of ScheduleWhen::rule.
constexpr std::array<std::string_view, 3> k_tags = {"once", "every", "cron"};
// One index serves k_tags, this table, k_too_short and the variant: 1 means "every", "minutes" and
// Every. Adding or reordering an alternative means changing them all together, along with the
// switch in read_rule_field.
constexpr std::array<std::string_view, 3> k_fields = {"at", "minutes", "expr"};
constexpr std::array<std::string_view, 3> k_too_short = {
    "struct variant ScheduleWhen::Once with 1 element",
    "struct variant ScheduleWhen::Every with 1 element",
    "struct variant ScheduleWhen::Cron with 1 element"};
constexpr std::string_view k_when_expected = "internally tagged enum ScheduleWhen";
constexpr std::string_view k_tag_key = "kind";

Result<size_t> read_tag(const Value& value) {
  // The type check has to come first, because get_ref throws when the value is not a string.
  if (!value.is_string()) {
    return json::invalid_type(value, "variant identifier");
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto tag = position_of(k_tags, text)) {
    return *tag;
  }
  return json::unknown_variant(text, k_tags);
}

// `tag` comes from read_tag and so is a position in k_tags, 0 to 2; the default branch is
// therefore the cron case.
Result<ScheduleWhen> read_rule_field(size_t tag, const Value& value) {
  switch (tag) {
    case 0: {
      ZAV_TRY_ASSIGN(int64_t at, json::read_i64(value));
      return ScheduleWhen{ScheduleWhen::Once{at}};
    }
    case 1: {
      ZAV_TRY_ASSIGN(uint32_t minutes, json::read_u32(value));
      return ScheduleWhen{ScheduleWhen::Every{minutes}};
    }
    default: {
      ZAV_TRY_ASSIGN(std::string expr, json::read_string(value));
      return ScheduleWhen{ScheduleWhen::Cron{std::move(expr)}};
    }
  }
}

// A member set aside beside the tag, in the order it arrived.
struct Member {
  // Both members borrow: the key and the value must outlive the call that receives them. The text
  // route points into its `kept` list, the value route into the caller's JSON value.
  std::string_view key;
  const Value* value;
};

// The variant from the object form's other members. Text may hold the field
// twice; a parsed value never does.
Result<ScheduleWhen> rule_from_members(size_t tag, std::span<const Member> members) {
  std::optional<ScheduleWhen> out;
  for (const Member& member : members) {
    // Fields of other variants are ignored like unknown keys, so a "once" rule that also carries
    // "minutes" is read by its "at" alone.
    if (member.key != k_fields[tag]) {
      continue;
    }
    // The first occurrence has been read by now, so if it has a bad type, that error is reported
    // instead of the duplicate.
    if (out) {
      return json::duplicate_field(k_fields[tag]);
    }
    ZAV_TRY_ASSIGN(out, read_rule_field(tag, *member.value));
  }
  if (!out) {
    return json::missing_field(k_fields[tag]);
  }
  return std::move(*out);
}

// The variant from the array form's elements after the tag. The field is
// read before the length is checked, so a bad field wins over extras.
Result<ScheduleWhen> rule_from_elements(size_t tag, std::span<const Value> rest) {
  // Lengths here leave out the tag: `["once"]` is reported as length 0 and `["once",5,6]` as
  // length 2.
  if (rest.empty()) {
    return json::invalid_length(0, k_too_short[tag]);
  }
  ZAV_TRY_ASSIGN(ScheduleWhen when, read_rule_field(tag, rest[0]));
  if (rest.size() > 1) {
    return json::invalid_length(rest.size(), "1 element in sequence");
  }
  return when;
}

Result<ScheduleWhen> read_when_text(Reader& reader) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next == Reader::Next::object) {
    ZAV_TRY(reader.begin_object());
    std::optional<size_t> tag;
    // The tag may arrive after the field, and the field's type is unknown until then. In
    // `{"minutes":5,"kind":"every"}` the 5 waits here as a parsed value and is read as a u32 once
    // the object has ended.
    std::vector<std::pair<std::string, Value>> kept;
    std::string key;
    while (true) {
      ZAV_TRY_ASSIGN(bool more, reader.next_key(key));
      if (!more) {
        break;
      }
      if (key == k_tag_key) {
        // A second tag is refused on its key, before its value is read.
        if (tag) {
          return reader.error(json::duplicate_field(k_tag_key).message());
        }
        ZAV_TRY_ASSIGN(tag, json::read_scalar(reader, "variant identifier", read_tag));
      } else {
        ZAV_TRY_ASSIGN(Value value, reader.value());
        // Moving the key out is fine because the loop does not look at it again until next_key has
        // filled it anew.
        kept.emplace_back(std::move(key), std::move(value));
      }
    }
    if (!tag) {
      return reader.error(json::missing_field(k_tag_key).message());
    }
    // Built only after `kept` has stopped growing. A reallocation would move its strings and
    // values and leave the views and pointers dangling.
    std::vector<Member> members;
    members.reserve(kept.size());
    for (const auto& [name, value] : kept) {
      members.push_back({name, &value});
    }
    return at_cursor(reader, rule_from_members(*tag, members));
  }
  if (next == Reader::Next::array) {
    ZAV_TRY(reader.begin_array());
    ZAV_TRY_ASSIGN(bool has_tag, reader.next_element());
    // An empty array is reported as a missing "kind", not as a wrong length; from_value does the
    // same.
    if (!has_tag) {
      return reader.error(json::missing_field(k_tag_key).message());
    }
    ZAV_TRY_ASSIGN(size_t tag, json::read_scalar(reader, "variant identifier", read_tag));
    // All remaining elements are parsed before the rule is examined, so malformed JSON in a
    // surplus element is reported ahead of a bad field or a wrong length.
    std::vector<Value> rest;
    while (true) {
      ZAV_TRY_ASSIGN(bool more, reader.next_element());
      if (!more) {
        break;
      }
      ZAV_TRY_ASSIGN(Value value, reader.value());
      rest.push_back(std::move(value));
    }
    return at_cursor(reader, rule_from_elements(tag, rest));
  }
  return reader.invalid_type(k_when_expected);
}

// ---- Grants and DaemonSettings ---------------------------------------------

Result<std::vector<std::string>> read_text_list(Reader& reader) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next != Reader::Next::array) {
    return reader.invalid_type("a sequence");
  }
  ZAV_TRY(reader.begin_array());
  std::vector<std::string> out;
  while (true) {
    ZAV_TRY_ASSIGN(bool more, reader.next_element());
    // next_element has consumed the closing bracket when it reports no more, so end_array must not
    // follow.
    if (!more) {
      return out;
    }
    ZAV_TRY_ASSIGN(std::string text, reader.string("a string"));
    out.push_back(std::move(text));
  }
}

constexpr std::string_view k_compact_at = "compactAt";

Result<std::optional<uint64_t>> compact_at_from_value(const Value& value) {
  // Null is a successful read of "unset", and differs from 0, which gives an optional holding 0.
  if (value.is_null()) {
    return std::optional<uint64_t>();
  }
  ZAV_TRY_ASSIGN(uint64_t tokens, json::read_u64(value));
  return std::optional<uint64_t>(tokens);
}

Result<std::optional<uint64_t>> read_compact_at_text(Reader& reader) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  // Peeking does not consume the null; without the skip the caller would meet it again where it
  // expects a comma or a closing bracket.
  if (next == Reader::Next::null) {
    ZAV_TRY(reader.skip());
    return std::optional<uint64_t>();
  }
  ZAV_TRY_ASSIGN(uint64_t tokens, json::read_scalar(reader, "u64", json::read_u64));
  return std::optional<uint64_t>(tokens);
}

// Reads an array of up to `slots.size()` fields from text; missing trailing
// elements leave their slots alone and extra ones fail.
template <typename Slot, typename ReadSlot>
zav_core::Status read_text_fields(Reader& reader, std::span<Slot* const> slots,
                                  ReadSlot read_slot) {
  ZAV_TRY(reader.begin_array());
  // Slots are filled in order, so their order is the array layout. With the two Grants slots,
  // `[["a"]]` fills dirs and leaves rules empty.
  for (Slot* slot : slots) {
    ZAV_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) {
      return zav_core::ok();  // the closing bracket is consumed
    }
    ZAV_TRY_ASSIGN(*slot, read_slot(reader));
  }
  // Reached once every slot is filled; the array has to close here, which is what refuses extra
  // elements.
  return reader.end_array();
}

}  // namespace

// ---- ScheduleWhen ----------------------------------------------------------

std::string ScheduleWhen::to_store() const {
  json::Writer writer;
  // The variant's index picks both names, so the branches below must write the value that belongs
  // to that same alternative.
  writer.begin_object().key(k_tag_key).string(k_tags[rule.index()]).key(k_fields[rule.index()]);
  if (const auto* once = std::get_if<Once>(&rule)) {
    writer.integer(once->at);
  } else if (const auto* every = std::get_if<Every>(&rule)) {
    writer.unsigned_integer(every->minutes);
  } else {
    writer.string(std::get<Cron>(rule).expr);
  }
  writer.end_object();
  return writer.take();
}

Value ScheduleWhen::to_value() const {
  Value out = Value::object();
  out[std::string(k_tag_key)] = std::string(k_tags[rule.index()]);
  const std::string field(k_fields[rule.index()]);
  if (const auto* once = std::get_if<Once>(&rule)) {
    out[field] = once->at;
  } else if (const auto* every = std::get_if<Every>(&rule)) {
    out[field] = every->minutes;
  } else {
    out[field] = std::get<Cron>(rule).expr;
  }
  return out;
}

Result<ScheduleWhen> ScheduleWhen::from_store(std::string_view text) {
  Reader reader(text);
  ZAV_TRY_ASSIGN(ScheduleWhen when, read_when_text(reader));
  // Without this check, text such as `["every",5] x` would be accepted on the strength of its
  // beginning.
  ZAV_TRY(reader.finish());
  return when;
}

Result<ScheduleWhen> ScheduleWhen::from_value(const Value& value) {
  if (value.is_object()) {
    std::optional<size_t> tag;
    // Members point into `value`, which stays unchanged for the whole call, so unlike the text
    // route nothing has to be copied.
    std::vector<Member> members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == k_tag_key) {
        // A bad tag fails at once, whereas the other members are only collected and are judged
        // after the loop, when the tag is known.
        ZAV_TRY_ASSIGN(tag, read_tag(it.value()));
      } else {
        members.push_back({it.key(), &it.value()});
      }
    }
    if (!tag) {
      return json::missing_field(k_tag_key);
    }
    return rule_from_members(*tag, members);
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Value::array_t&>();
    // Besides choosing the error, this guards elements[0] and subspan(1) below, which both need at
    // least one element.
    if (elements.empty()) {
      return json::missing_field(k_tag_key);
    }
    ZAV_TRY_ASSIGN(size_t tag, read_tag(elements[0]));
    return rule_from_elements(tag, std::span<const Value>(elements).subspan(1));
  }
  return json::invalid_type(value, k_when_expected);
}

ScheduleWhen ScheduleWhen::from_store_or_default(std::string_view text) {
  auto when = from_store(text);
  // The error is dropped, so the result looks the same as a stored 60-minute rule. A caller that
  // has to tell them apart needs from_store.
  if (!when.ok()) {
    return ScheduleWhen{Every{60}};
  }
  return std::move(when).value();
}

// ---- ScheduleRunStatus -----------------------------------------------------

std::optional<ScheduleRunStatus> ScheduleRunStatus::from_store(std::string_view text) {
  if (auto status = parse(text)) {
    return ScheduleRunStatus(*status);
  }
  return std::nullopt;
}

// ---- Grants ----------------------------------------------------------------

std::string Grants::to_store() const {
  json::Writer writer;
  writer.begin_object();
  // The pairs hold pointers, so looping over both lists copies neither vector. The order here
  // fixes the key order in the stored text.
  for (const auto& [key, list] : {std::pair{"dirs", &dirs}, std::pair{"rules", &rules}}) {
    writer.key(key).begin_array();
    for (const std::string& text : *list) {
      writer.string(text);
    }
    writer.end_array();
  }
  writer.end_object();
  return writer.take();
}

Result<Grants> Grants::from_store(std::string_view text) {
  Reader reader(text);
  Grants out;
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next == Reader::Next::object) {
    ZAV_TRY(reader.begin_object());
    // Flags are needed because an empty list cannot show that its key was already read:
    // `{"dirs":[],"dirs":["a"]}` must fail on the second key.
    bool seen_dirs = false;
    bool seen_rules = false;
    std::string key;
    while (true) {
      ZAV_TRY_ASSIGN(bool more, reader.next_key(key));
      if (!more) {
        break;
      }
      bool is_dirs = key == "dirs";
      if (!is_dirs && key != "rules") {
        ZAV_TRY(reader.skip());
        continue;
      }
      // Both references follow the same key, so the flag and the list belong to one field. The
      // flag is set before the list is read.
      bool& seen = is_dirs ? seen_dirs : seen_rules;
      if (seen) {
        return reader.error(json::duplicate_field(key).message());
      }
      seen = true;
      std::vector<std::string>& list = is_dirs ? out.dirs : out.rules;
      ZAV_TRY_ASSIGN(list, read_text_list(reader));
    }
  } else if (next == Reader::Next::array) {
    std::array<std::vector<std::string>*, 2> slots = {&out.dirs, &out.rules};
    // The span type is spelled out because template deduction does not convert a std::array to a
    // span.
    ZAV_TRY(read_text_fields(reader, std::span<std::vector<std::string>* const>(slots),
                             read_text_list));
  } else {
    return reader.invalid_type("struct Grants");
  }
  ZAV_TRY(reader.finish());
  return out;
}

Grants Grants::from_store_or_empty(std::string_view text) {
  auto grants = from_store(text);
  if (!grants.ok()) {
    return Grants{};
  }
  return std::move(grants).value();
}

// ---- DaemonSettings --------------------------------------------------------

std::string DaemonSettings::to_store() const {
  json::Writer writer;
  writer.begin_object().key(k_compact_at).optional(compact_at).end_object();
  return writer.take();
}

Value DaemonSettings::to_value() const {
  Value out = Value::object();
  // Unset becomes an explicit null, which from_value reads back as unset.
  out[std::string(k_compact_at)] = compact_at ? Value(*compact_at) : Value(nullptr);
  return out;
}

Result<DaemonSettings> DaemonSettings::from_store(std::string_view text) {
  Reader reader(text);
  DaemonSettings out;
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next == Reader::Next::object) {
    ZAV_TRY(reader.begin_object());
    // The optional cannot show a repeat, since null leaves it empty:
    // `{"compactAt":null,"compactAt":5}` is refused through this flag.
    bool seen = false;
    std::string key;
    while (true) {
      ZAV_TRY_ASSIGN(bool more, reader.next_key(key));
      if (!more) {
        break;
      }
      if (key != k_compact_at) {
        ZAV_TRY(reader.skip());
        continue;
      }
      if (seen) {
        return reader.error(json::duplicate_field(k_compact_at).message());
      }
      seen = true;
      ZAV_TRY_ASSIGN(out.compact_at, read_compact_at_text(reader));
    }
  } else if (next == Reader::Next::array) {
    // A single slot, so `[]` leaves the threshold unset, `[5]` sets it to 5 and a second element
    // fails.
    std::array<std::optional<uint64_t>*, 1> slots = {&out.compact_at};
    ZAV_TRY(read_text_fields(reader, std::span<std::optional<uint64_t>* const>(slots),
                             read_compact_at_text));
  } else {
    return reader.invalid_type("struct DaemonSettings");
  }
  ZAV_TRY(reader.finish());
  return out;
}

Result<DaemonSettings> DaemonSettings::from_value(const Value& value) {
  DaemonSettings out;
  if (value.is_object()) {
    // A missing key is no error; the threshold just stays unset.
    if (auto it = value.find(std::string(k_compact_at)); it != value.end()) {
      ZAV_TRY_ASSIGN(out.compact_at, compact_at_from_value(*it));
    }
    return out;
  }
  if (value.is_array()) {
    // An empty array is accepted as unset, and the check also keeps value[0] from indexing past
    // the end.
    if (!value.empty()) {
      ZAV_TRY_ASSIGN(out.compact_at, compact_at_from_value(value[0]));
    }
    // Extra elements are reported only once the fields have read cleanly.
    if (value.size() > 1) {
      return json::invalid_length(value.size(), "fewer elements in array");
    }
    return out;
  }
  return json::invalid_type(value, "struct DaemonSettings");
}

DaemonSettings DaemonSettings::from_store_or_default(std::string_view text) {
  auto settings = from_store(text);
  // Unreadable text gives an unset threshold, the same record that a stored null gives.
  if (!settings.ok()) {
    return DaemonSettings{};
  }
  return std::move(settings).value();
}

}  // namespace zav_protocol::types
