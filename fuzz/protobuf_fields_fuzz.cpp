// Feeds arbitrary bytes to antigravity's schema-less Protocol Buffers reader,
// as a conversation step's payload: nothing throws or reads outside the
// message; the fields of a message split lie inside it in order, and a
// message twice over splits into its fields twice over (the wire format
// concatenates); a path reads the first field of its number at each level;
// and a text read is UTF-8.

#include "reader_checks.hpp"
#include "zav_import/antigravity.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zav_import::antigravity::Field;
using zav_import::antigravity::split_fields;
using zav_import::antigravity::string_at;
using zav_import::antigravity::varint_at;

// The paths the transcript and the context usage read.
const std::initializer_list<uint64_t> k_text_paths[] = {{19, 2},    {20, 3}, {20, 1},
                                                        {24, 3, 1}, {5, 4},  {140, 2, 1}};
const std::initializer_list<uint64_t> k_varint_paths[] = {
    {5, 1, 1}, {5, 1, 2}, {5, 9, 2}, {5, 9, 3}, {5, 9, 5}};

void check_split(std::string_view message, const std::vector<Field>& fields) {
  zav_fuzz::check(fields.size() <= message.size() / 2, "more fields than the bytes could hold");
  const char* after = message.data();
  for (const Field& field : fields) {
    zav_fuzz::check(field.number != 0, "field number 0");
    if (field.kind != Field::Kind::bytes) {
      zav_fuzz::check(field.bytes.empty(), "bytes on a field of another kind");
      continue;
    }
    zav_fuzz::check(field.value == 0, "a value on a bytes field");
    zav_fuzz::check(field.bytes.data() >= after &&
                        field.bytes.data() + field.bytes.size() <= message.data() + message.size(),
                    "a field's bytes outside the message or out of order");
    after = field.bytes.data() + field.bytes.size();
  }
}

void check_twice(std::string_view message, const std::vector<Field>& fields) {
  const std::string twice = std::string(message) + std::string(message);
  const auto doubled = split_fields(twice);
  zav_fuzz::check(doubled.has_value() && doubled->size() == 2 * fields.size(),
                  "a message twice over does not split into its fields twice");
  for (size_t i = 0; i < doubled->size(); ++i) {
    const Field& a = (*doubled)[i];
    const Field& b = fields[i % fields.size()];
    zav_fuzz::check(
        a.number == b.number && a.kind == b.kind && a.value == b.value && a.bytes == b.bytes,
        "a field reads differently in the message twice over");
  }
}

// The first field of `number` and `kind` in `message`, as a path step takes it.
const Field* first(const std::vector<Field>& fields, uint64_t number, Field::Kind kind) {
  for (const Field& field : fields) {
    if (field.number == number && field.kind == kind) {
      return &field;
    }
  }
  return nullptr;
}

void check_paths(std::string_view message) {
  for (const auto& path : k_text_paths) {
    const std::optional<std::string> text = string_at(message, path);
    if (text) {
      zav_fuzz::check(zav_core::utf8::valid(*text), "a text read is not UTF-8", *text);
      zav_fuzz::check(text->size() < message.size(), "a text as long as its message", *text);
    }
  }
  for (const auto& path : k_varint_paths) {
    (void)varint_at(message, path);
  }
}

// One level of the path rule, checked against the split itself for the
// numbers of the first few fields (all of them would take quadratic time).
void check_first_fields(std::string_view message, const std::vector<Field>& fields) {
  constexpr size_t k_numbers = 16;
  for (size_t i = 0; i < fields.size() && i < k_numbers; ++i) {
    const uint64_t number = fields[i].number;
    const Field* bytes = first(fields, number, Field::Kind::bytes);
    const std::optional<std::string> text = string_at(message, {number});
    const bool readable = bytes != nullptr && zav_core::utf8::valid(bytes->bytes);
    zav_fuzz::check(text.has_value() == readable && (!text || *text == bytes->bytes),
                    "a path does not read the first field of its number");
    const Field* varint = first(fields, number, Field::Kind::varint);
    const std::optional<uint64_t> value = varint_at(message, {number});
    zav_fuzz::check(value.has_value() == (varint != nullptr) && (!value || *value == varint->value),
                    "a path does not read the first varint of its number");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    check_paths(message);
    const std::optional<std::vector<Field>> fields = split_fields(message);
    if (!fields) {
      return;
    }
    check_split(message, *fields);
    if (!fields->empty()) {
      check_twice(message, *fields);
    }
    check_first_fields(message, *fields);
    // The nested messages a path may step into.
    for (const Field& field : *fields) {
      if (field.kind == Field::Kind::bytes) {
        if (const auto inner = split_fields(field.bytes)) {
          check_split(field.bytes, *inner);
        }
      }
    }
  });
  return 0;
}
