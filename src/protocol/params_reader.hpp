#pragma once
// The one reading procedure behind every request params record, driven by a
// table of field descriptions per record instead of a reader per record.
//
// A record is described once, in declared order:
//
//   constexpr auto k_send = record<ThreadSendParams>(
//       "ThreadSendParams", field<&ThreadSendParams::thread_id>("threadId"), ...);
//   Result<ThreadSendParams> ThreadSendParams::from_value(const json::Value& v) {
//     return read_record(k_send, v);
//   }
//
// A member of type std::optional<T> is optional (absent and null both give
// not given); any other member is required; `defaulted` marks a member whose
// absence keeps the value it has in a value-initialised record and whose
// null is refused. In the array form required fields must have an element
// and the others may be left off the end, unless `with_array_slot` says their
// element must be there (it may still be null).
//
// From a parsed value (`read_record`), object entries are taken in byte order
// of their keys, so of two bad values the one whose key sorts first is
// reported; unknown keys are skipped unread; after all entries, the first
// required field not given (in declared order) is reported missing. An array
// too short fails with the position of the first field that needed an element
// ("invalid length 2, expected struct X with 5 elements"); surplus elements
// fail with the array's length ("fewer elements in array") once every field
// has read.
//
// From text (`read_record_text`, for records read from request bodies,
// program output and our own files), entries are taken in text order, a
// repeated key fails with "duplicate field", surplus array elements fail as
// "trailing characters", and every error carries the reader's position.
//
// Reading is a pure function of its input; any number may run at once.

#include "protocol/json_reader.hpp"
#include "protocol/json_value.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/result.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zav_protocol::params {

// The expecting texts of a record: "struct X", and "struct X with N elements"
// ("with 1 element") for an array too short.
std::string struct_expecting(std::string_view name);
std::string too_short_expecting(std::string_view name, size_t field_count);

template <typename T>
struct ValueReader;

namespace detail {

// Reads the whole value at the cursor and then that value, for kinds that
// have nothing to check in the text itself; an error gets the position after
// the value.
template <typename T>
zav_core::Result<T> read_whole_value(json::Reader& reader) {
  auto value = reader.value();
  if (!value.ok()) {
    return std::move(value).error();
  }
  auto read = ValueReader<T>::read(*value);
  if (!read.ok()) {
    return reader.error(read.error().message());
  }
  return read;
}

template <typename T, zav_core::Result<T> (*Read)(const json::Value&),
          const std::string_view& Expected>
struct ScalarReader {
  static zav_core::Result<T> read(const json::Value& value) { return Read(value); }
  static zav_core::Result<T> read_text(json::Reader& reader) {
    return json::read_scalar(reader, Expected, Read);
  }
};

inline constexpr std::string_view k_string = "a string";
inline constexpr std::string_view k_boolean = "a boolean";
inline constexpr std::string_view k_u8 = "u8";
inline constexpr std::string_view k_u16 = "u16";
inline constexpr std::string_view k_u32 = "u32";
inline constexpr std::string_view k_u64 = "u64";
inline constexpr std::string_view k_i64 = "i64";

}  // namespace detail

// How one kind of field value is read, from a value and from text. Scalars,
// lists, [name, value] pairs and every type with a static `from_value` (the
// enumerations, ScheduleWhen, nested records) have one. A type with a static
// `read_text(json::Reader&)` is read from text with it, so that a nested
// record kept as text refuses repeated keys too.
template <typename T>
struct ValueReader {
  static zav_core::Result<T> read(const json::Value& value) requires requires {
    { T::from_value(value) } -> std::same_as<zav_core::Result<T>>;
  }
  { return T::from_value(value); }

  static zav_core::Result<T> read_text(json::Reader& reader) {
    if constexpr (requires {
                    { T::read_text(reader) } -> std::same_as<zav_core::Result<T>>;
                  }) {
      return T::read_text(reader);
    } else {
      return detail::read_whole_value<T>(reader);
    }
  }
};

template <>
struct ValueReader<std::string>
    : detail::ScalarReader<std::string, json::read_string, detail::k_string> {};
template <>
struct ValueReader<bool> : detail::ScalarReader<bool, json::read_bool, detail::k_boolean> {};
template <>
struct ValueReader<uint8_t> : detail::ScalarReader<uint8_t, json::read_u8, detail::k_u8> {};
template <>
struct ValueReader<uint16_t> : detail::ScalarReader<uint16_t, json::read_u16, detail::k_u16> {};
template <>
struct ValueReader<uint32_t> : detail::ScalarReader<uint32_t, json::read_u32, detail::k_u32> {};
template <>
struct ValueReader<uint64_t> : detail::ScalarReader<uint64_t, json::read_u64, detail::k_u64> {};
template <>
struct ValueReader<int64_t> : detail::ScalarReader<int64_t, json::read_i64, detail::k_i64> {};

template <>
struct ValueReader<std::pair<std::string, std::string>> {
  static zav_core::Result<std::pair<std::string, std::string>> read(const json::Value& value) {
    return json::read_string_pair(value);
  }
  static zav_core::Result<std::pair<std::string, std::string>> read_text(json::Reader& reader) {
    return detail::read_whole_value<std::pair<std::string, std::string>>(reader);
  }
};

// A list: an array whose elements are read in order, the first bad one
// failing the whole list. The room reserved up front is capped, so a huge
// array costs memory only as its elements are read.
template <typename T>
struct ValueReader<std::vector<T>> {
  static zav_core::Result<std::vector<T>> read(const json::Value& value) {
    if (!value.is_array()) {
      return json::invalid_type(value, "a sequence");
    }
    std::vector<T> out;
    out.reserve(json::bounded_reserve<T>(value.size()));
    for (const json::Value& element : value) {
      auto item = ValueReader<T>::read(element);
      if (!item.ok()) {
        return std::move(item).error();
      }
      out.push_back(std::move(item).value());
    }
    return out;
  }
  static zav_core::Result<std::vector<T>> read_text(json::Reader& reader) {
    return detail::read_whole_value<std::vector<T>>(reader);
  }
};

enum class Presence : uint8_t { required, optional, defaulted };

// One field of a record: its key, presence, whether the array form must hold
// an element for it, and how its value is stored into the record.
template <typename Record>
struct FieldReader {
  std::string_view key;
  Presence presence = Presence::required;
  bool needs_element = true;
  zav_core::Status (*from_value)(Record&, const json::Value&) = nullptr;
  zav_core::Status (*from_text)(Record&, json::Reader&) = nullptr;

  // An optional field whose element the array form must still hold.
  constexpr FieldReader with_array_slot() const {
    FieldReader out = *this;
    out.needs_element = true;
    return out;
  }
};

template <typename Record, size_t N>
struct RecordReader {
  std::string_view name;  // without "struct "
  std::array<FieldReader<Record>, N> fields;
};

namespace detail {

template <typename P>
struct MemberPointer;
template <typename R, typename T>
struct MemberPointer<T R::*> {
  using record = R;
  using type = T;
};

// A member's presence comes from its type; `inner` is what its value reads as.
template <typename T>
struct Optional : std::false_type {
  using inner = T;
};
template <typename T>
struct Optional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::record;
template <auto Member>
using TypeOf = typename MemberPointer<decltype(Member)>::type;
template <auto Member>
constexpr bool k_is_optional = Optional<TypeOf<Member>>::value;
template <auto Member>
using InnerOf = typename Optional<TypeOf<Member>>::inner;

// The value is stored through a plain temporary, never an optional local:
// g++ 12 at -O3 reports false maybe-uninitialized errors on those.
template <auto Member>
zav_core::Status store_value(RecordOf<Member>& out, const json::Value& value) {
  if constexpr (k_is_optional<Member>) {
    if (value.is_null()) {
      (out.*Member).reset();
      return zav_core::ok();
    }
  }
  auto read = ValueReader<InnerOf<Member>>::read(value);
  if (!read.ok()) {
    return std::move(read).error();
  }
  out.*Member = std::move(read).value();
  return zav_core::ok();
}

template <auto Member>
zav_core::Status store_text(RecordOf<Member>& out, json::Reader& reader) {
  if constexpr (k_is_optional<Member>) {
    ZAV_TRY_ASSIGN(json::Reader::Next next, reader.peek());
    if (next == json::Reader::Next::null) {
      (out.*Member).reset();
      return reader.skip();
    }
  }
  auto read = ValueReader<InnerOf<Member>>::read_text(reader);
  if (!read.ok()) {
    return std::move(read).error();
  }
  out.*Member = std::move(read).value();
  return zav_core::ok();
}

// Records kept only as text hold nested records without `from_value`; their
// fields get no value reader, and read_record is never used on them.
template <auto Member>
constexpr auto value_store() {
  if constexpr (requires(const json::Value& value) { ValueReader<InnerOf<Member>>::read(value); }) {
    return &store_value<Member>;
  } else {
    return static_cast<zav_core::Status (*)(RecordOf<Member>&, const json::Value&)>(nullptr);
  }
}

}  // namespace detail

// A field whose presence follows its member's type: std::optional is
// optional, anything else required.
template <auto Member>
constexpr FieldReader<detail::RecordOf<Member>> field(std::string_view key) {
  constexpr bool optional = detail::k_is_optional<Member>;
  return {key, optional ? Presence::optional : Presence::required, !optional,
          detail::value_store<Member>(), &detail::store_text<Member>};
}

// A field that may be absent, keeping the member's initial value, but not
// null.
template <auto Member>
constexpr FieldReader<detail::RecordOf<Member>> defaulted(std::string_view key) {
  static_assert(!detail::k_is_optional<Member>, "an optional member is optional, not defaulted");
  return {key, Presence::defaulted, false, detail::value_store<Member>(),
          &detail::store_text<Member>};
}

template <typename Record, typename... Fields>
constexpr RecordReader<Record, sizeof...(Fields)> record(std::string_view name, Fields... fields) {
  return {name, {fields...}};
}

// Reads `value` as the described record: the whole record or the first
// failure, never a part.
template <typename Record, size_t N>
zav_core::Result<Record> read_record(const RecordReader<Record, N>& reader,
                                     const json::Value& value) {
  Record out{};
  if (value.is_object()) {
    std::array<bool, N> given{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < N; ++i) {
        if (reader.fields[i].key == it.key()) {
          ZAV_TRY(reader.fields[i].from_value(out, it.value()));
          given[i] = true;
          break;
        }
      }
    }
    for (size_t i = 0; i < N; ++i) {
      if (!given[i] && reader.fields[i].presence == Presence::required) {
        return json::missing_field(reader.fields[i].key);
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const json::Value::array_t&>();
    for (size_t i = 0; i < N; ++i) {
      if (i < elements.size()) {
        ZAV_TRY(reader.fields[i].from_value(out, elements[i]));
      } else if (reader.fields[i].needs_element) {
        return json::invalid_length(i, too_short_expecting(reader.name, N));
      }
    }
    if (elements.size() > N) {
      return json::invalid_length(elements.size(), "fewer elements in array");
    }
    return out;
  }
  return json::invalid_type(value, struct_expecting(reader.name));
}

// Reads the value at `reader`'s cursor as the described record; what follows
// the value is the caller's business.
template <typename Record, size_t N>
zav_core::Result<Record> read_record_text(const RecordReader<Record, N>& reader,
                                          json::Reader& text) {
  ZAV_TRY_ASSIGN(json::Reader::Next next, text.peek());
  Record out{};
  if (next == json::Reader::Next::object) {
    ZAV_TRY(text.begin_object());
    std::array<bool, N> given{};
    std::string key;
    while (true) {
      ZAV_TRY_ASSIGN(bool more, text.next_key(key));
      if (!more) {
        break;
      }
      size_t i = 0;
      while (i < N && reader.fields[i].key != key) {
        ++i;
      }
      if (i == N) {
        ZAV_TRY(text.skip());
        continue;
      }
      if (given[i]) {
        return text.error(json::duplicate_field(key).message());
      }
      given[i] = true;
      ZAV_TRY(reader.fields[i].from_text(out, text));
    }
    for (size_t i = 0; i < N; ++i) {
      if (!given[i] && reader.fields[i].presence == Presence::required) {
        return text.error(json::missing_field(reader.fields[i].key).message());
      }
    }
    return out;
  }
  if (next == json::Reader::Next::array) {
    ZAV_TRY(text.begin_array());
    bool open = true;  // until the closing bracket has been read
    for (size_t i = 0; i < N; ++i) {
      if (open) {
        ZAV_TRY_ASSIGN(open, text.next_element());
      }
      if (open) {
        ZAV_TRY(reader.fields[i].from_text(out, text));
      } else if (reader.fields[i].needs_element) {
        return text.error(json::invalid_length(i, too_short_expecting(reader.name, N)).message());
      }
    }
    if (open) {
      ZAV_TRY(text.end_array());
    }
    return out;
  }
  return text.invalid_type(struct_expecting(reader.name));
}

// A whole text holding one record; only white space may follow it.
template <typename Record, size_t N>
zav_core::Result<Record> read_record_text(const RecordReader<Record, N>& reader,
                                          std::string_view text) {
  json::Reader cursor(text);
  ZAV_TRY_ASSIGN(Record out, read_record_text(reader, cursor));
  ZAV_TRY(cursor.finish());
  return out;
}

}  // namespace zav_protocol::params
