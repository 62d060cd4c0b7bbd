// Feeds arbitrary bytes, one agy output line per line, to the antigravity
// driver's `parse_line` with one parser for the whole input, as one turn
// keeps it. Nothing throws or crashes; the conversation is named at most
// once; every turn error is also shown; the items keep the converters'
// promises (see reader_checks.hpp).

#include "protocol/json_reader.hpp"
#include "reader_checks.hpp"
#include "zavd/drivers/antigravity_events.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace json = zav_protocol::json;
namespace agy = zavd::drivers::antigravity;
namespace event = zavd::drivers::event;
using zav_protocol::live::TranscriptItem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    agy::AgyTurnParser parser;
    std::vector<TranscriptItem> items;
    size_t sessions = 0;
    while (!input.empty()) {
      const size_t end = input.find('\n');
      const std::string_view line = input.substr(0, end);
      input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
      auto parsed = json::parse(line);
      if (!parsed.ok()) {
        continue;
      }
      const std::string* shown = nullptr;
      for (const auto& e : agy::parse_line(parser, *parsed)) {
        if (const auto* item = std::get_if<event::Item>(&e)) {
          items.push_back(item->item);
          if (const auto* system = std::get_if<TranscriptItem::System>(&item->item.body)) {
            shown = &system->text;
          }
        } else if (const auto* error = std::get_if<event::TurnError>(&e)) {
          zav_fuzz::check(shown != nullptr && *shown == error->text, "a turn error not shown first",
                          error->text);
        } else if (std::holds_alternative<event::SessionId>(e)) {
          zav_fuzz::check(++sessions == 1, "the conversation named twice in one turn");
        } else if (const auto* partial = std::get_if<event::Partial>(&e)) {
          zav_fuzz::check(zav_core::utf8::valid(partial->text), "a partial text is not UTF-8");
        }
      }
    }
    zav_fuzz::check_items(items, size);
  });
  return 0;
}
