// Feeds arbitrary JSON texts to pi's message converter, both as a message and,
// for a session line, through the line's "message": it never throws, every
// item carries the message's time or the fallback, and what it gives keeps
// the converters' promises (see reader_checks.hpp).

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "reader_checks.hpp"
#include "zav_import/pi.hpp"
#include "zav_import/util.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = zav_protocol::json;

constexpr int64_t k_fallback_ts = 7;

void check_message(const json::Value& message, size_t size) {
  const std::optional<std::string> entry_id = "entry";
  const auto items = zav_import::pi::message_items(message, entry_id, k_fallback_ts);
  zav_fuzz::check_items(items, size);
  const json::Value& stamp = zav_protocol::json::member(message, "timestamp");
  for (const auto& item : items) {
    zav_fuzz::check(
        item.ts == k_fallback_ts || (stamp.is_number_integer() && item.ts == stamp.get<int64_t>()),
        "an item's time is neither the message's nor the fallback", json::to_compact(stamp));
  }
  // Without an entry id a shell command's items have no call id, and nothing
  // else changes.
  const auto anonymous = zav_import::pi::message_items(message, std::nullopt, k_fallback_ts);
  zav_fuzz::check(anonymous.size() == items.size(), "the entry id changes the item count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    auto value = json::parse(text);
    if (!value.ok()) {
      return;
    }
    check_message(*value, size);
    check_message(zav_protocol::json::member(*value, "message"), size);
  });
  return 0;
}
