// Feeds arbitrary claude output to the claude driver's line handler, one JSON
// line after another on one session state, then answers every question it
// left pending. The first byte picks the autonomy and the answer. Whatever
// claude writes, the handler never throws; every question it shows waits in
// `pending` under its "claude:" id, none at autonomy 3 and none after a turn
// ends; everything it queues for claude is a control response that writes as
// JSON; and the items it gives keep the converters' promises.

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/value_read.hpp"
#include "reader_checks.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/claude_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = zav_protocol::json;
namespace claude = zavd::drivers::claude;
namespace event = zavd::drivers::event;

void check_written(const json::Value& line) {
  zav_fuzz::check(
      zav_import::util::is_text(zav_protocol::json::member(line, "type"), "control_response") ||
          zav_import::util::is_text(zav_protocol::json::member(line, "type"), "control_request"),
      "a line for claude is neither a control response nor a request", line.dump());
  const std::string text = json::to_compact(line);
  zav_fuzz::check(json::parse(text).ok(), "a line for claude does not read back", text);
}

void check_events(const claude::ClaudeState& state,
                  const std::vector<zavd::drivers::DriverEvent>& events, size_t size) {
  std::vector<zav_protocol::live::TranscriptItem> items;
  for (const auto& e : events) {
    if (const auto* question = std::get_if<event::Question>(&e)) {
      zav_fuzz::check(question->question.id.starts_with("claude:"),
                      "a question id lacks claude:", question->question.id);
      zav_fuzz::check(state.pending.contains(question->question.id),
                      "a question shown is not pending", question->question.id);
      zav_fuzz::check(state.autonomy < 3, "a question shown at autonomy 3");
    } else if (const auto* item = std::get_if<event::Item>(&e)) {
      items.push_back(item->item);
    } else if (std::holds_alternative<event::TurnEnded>(e)) {
      zav_fuzz::check(state.pending.empty(), "questions outlive the turn");
    }
  }
  zav_fuzz::check_items(items, size + zav_fuzz::k_item_words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  zav_fuzz::guarded([&] {
    claude::ClaudeState state;
    state.autonomy = control & 3;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view text = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto line = json::parse(text);
      if (!line.ok()) {
        continue;
      }
      const auto events = claude::handle_line(state, *line);
      check_events(state, events, text.size());
      for (const auto& out : state.outgoing) {
        check_written(out);
      }
      state.outgoing.clear();
    }
    static const std::optional<std::string> k_answers[] = {"Allow", "Allow for this chat", "Deny",
                                                           std::nullopt};
    std::vector<std::string> ids;
    for (const auto& [id, request] : state.pending) {
      ids.push_back(id);
    }
    for (const auto& id : ids) {
      const auto reply =
          claude::permission_answer(state, id, k_answers[(control >> 2) & 3], (control & 16) != 0);
      zav_fuzz::check(reply.line.has_value(), "a pending question got no reply", id);
      check_written(*reply.line);
    }
    zav_fuzz::check(state.pending.empty(), "questions left after every answer");
  });
  return 0;
}
