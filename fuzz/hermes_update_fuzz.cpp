// Feeds arbitrary bytes, one hermes message per line, to the hermes driver's
// message handler, with one runner state for the whole input as a session
// keeps it. Each line goes in as it is and again as the update of a
// "session/update" notification, so the update kinds are reached directly.
// The first byte sets the state it starts from: the autonomy, whether a
// session/load is out, a turn is running and a compaction limit is set.
// Nothing throws or crashes; every reply is a JSON-RPC message that writes as
// JSON; the items keep the converters' promises (see reader_checks.hpp);
// a turn end leaves no turn running and every turn error is also shown.

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "reader_checks.hpp"
#include "zavd/drivers/hermes_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace json = zav_protocol::json;
namespace hermes = zavd::drivers::hermes;
namespace event = zavd::drivers::event;
using zav_protocol::live::TranscriptItem;

void take(hermes::HermesState& state, const json::Value& message,
          std::vector<TranscriptItem>& items) {
  const auto handled = hermes::handle_message(state, message);
  if (handled.reply) {
    zav_fuzz::check(handled.reply->is_object() && handled.reply->value("jsonrpc", "") == "2.0",
                    "a reply that is not JSON-RPC", json::to_compact(*handled.reply));
    (void)json::to_compact(*handled.reply);
  }
  const std::string* shown = nullptr;
  for (const auto& e : handled.events) {
    if (const auto* item = std::get_if<event::Item>(&e)) {
      items.push_back(item->item);
      if (const auto* system = std::get_if<TranscriptItem::System>(&item->item.body)) {
        shown = &system->text;
      }
    } else if (const auto* error = std::get_if<event::TurnError>(&e)) {
      zav_fuzz::check(shown != nullptr && *shown == error->text, "a turn error not shown first",
                      error->text);
    } else if (std::holds_alternative<event::TurnEnded>(e)) {
      zav_fuzz::check(!state.in_turn && !state.capture, "a turn ended that still runs");
    } else if (const auto* partial = std::get_if<event::Partial>(&e)) {
      zav_fuzz::check(zav_core::utf8::valid(partial->text), "a partial text is not UTF-8");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t flags = data[0];
  zav_fuzz::guarded([&] {
    hermes::HermesState state;
    state.autonomy = flags & 3U;
    state.session_id = "s";
    state.model_applied = true;
    if ((flags & 4U) != 0) {
      state.pending_open = "old";
    }
    if ((flags & 8U) != 0) {
      state.in_turn = true;
      state.prompt_id = state.counter = 11;
    }
    if ((flags & 16U) != 0) {
      state.compact_limit = [] { return std::optional<uint64_t>(1000); };
    }
    std::vector<TranscriptItem> items;
    while (!input.empty()) {
      const size_t end = input.find('\n');
      const std::string_view line = input.substr(0, end);
      input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
      auto parsed = json::parse(line);
      if (!parsed.ok()) {
        continue;
      }
      take(state, *parsed, items);
      const json::Value update{{"jsonrpc", "2.0"},
                               {"method", "session/update"},
                               {"params", {{"update", std::move(*parsed)}}}};
      take(state, update, items);
    }
    zav_fuzz::check_items(items, size);
  });
  return 0;
}
