// Feeds arbitrary bytes, as the JSON lines an app-server writes, to the codex
// driver's message handler on one session: it never throws, keeps its
// command-output buffer within its cap, and the items it gives keep the
// converters' promises (see reader_checks.hpp). Before the input, one request
// of every kind is outstanding (ids 1 to 13), so responses reach every
// result and error handler. A line that is a JSON array is a command of the
// live session instead: ["answer", id, value, cancelled, confirmed],
// ["slash", name, args], ["prompt", text], ["steer", text], ["interrupt"]
// or ["model", name], so the answers reach the questions the requests asked.

#include "protocol/json_reader.hpp"
#include "reader_checks.hpp"
#include "zavd/drivers/codex_session.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace codex = zavd::drivers::codex;

std::string text_at(const zav_protocol::json::Value& list, size_t i) {
  return i < list.size() && list[i].is_string() ? list[i].get<std::string>() : std::string();
}

std::optional<bool> flag_at(const zav_protocol::json::Value& list, size_t i) {
  if (i < list.size() && list[i].is_boolean()) {
    return list[i].get<bool>();
  }
  return std::nullopt;
}

// The command a JSON array names, or none.
std::optional<zavd::drivers::DriverCommand> command_of(const zav_protocol::json::Value& list) {
  namespace command = zavd::drivers::command;
  const std::string name = text_at(list, 0);
  if (name == "answer") {
    std::optional<std::string> value;
    if (list.size() > 2 && list[2].is_string()) {
      value = list[2].get<std::string>();
    }
    return command::Answer{text_at(list, 1), value, flag_at(list, 3), flag_at(list, 4)};
  }
  if (name == "slash") {
    return command::SlashCommand{text_at(list, 1), text_at(list, 2)};
  }
  if (name == "prompt") {
    return command::Prompt{{text_at(list, 1), {text_at(list, 2)}}};
  }
  if (name == "steer") {
    return command::Steer{{text_at(list, 1), {}}};
  }
  if (name == "interrupt") {
    return command::Interrupt{};
  }
  if (name == "model") {
    return command::SetModel{text_at(list, 1)};
  }
  return std::nullopt;
}

template <size_t... I>
void request_every_kind(codex::CodexSession& session, std::index_sequence<I...>) {
  (session.request("m", nullptr, codex::PendingRequest(std::in_place_index<I>)), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    codex::CodexSession session;
    session.autonomy = static_cast<uint8_t>(size % 4);
    session.open_request =
        zav_protocol::json::Value{{"method", "thread/start"}, {"params", {{"cwd", "/w"}}}};
    request_every_kind(session,
                       std::make_index_sequence<std::variant_size_v<codex::PendingRequest>>());
    std::vector<zav_protocol::live::TranscriptItem> items;
    size_t pos = 0;
    while (pos <= text.size()) {
      const size_t end = std::min(text.find('\n', pos), text.size());
      auto message = zav_protocol::json::parse(text.substr(pos, end - pos));
      pos = end + 1;
      if (!message.ok()) {
        continue;
      }
      codex::CodexOutput out;
      if (message->is_array()) {
        auto command = command_of(*message);
        if (!command) {
          continue;
        }
        out = codex::handle_command(session, std::move(*command));
      } else {
        out = codex::handle_message(session, *message);
      }
      zav_fuzz::check(session.output.size() <= 16'000, "command output over its cap");
      for (auto& event : out.events) {
        if (auto* item = std::get_if<zavd::drivers::event::Item>(&event)) {
          items.push_back(std::move(item->item));
        }
      }
      for (const auto& sent : out.messages) {
        (void)zav_protocol::json::to_compact(sent);
      }
    }
    zav_fuzz::check_items(items, size);
  });
  return 0;
}
