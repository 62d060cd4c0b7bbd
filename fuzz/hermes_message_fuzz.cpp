// Feeds arbitrary bytes to the readers of one hermes message row: its tool
// calls, its stored content and, split at the first line feed into a text
// and display metadata, its failure text. None throws; the tool calls are
// appended behind the items given before and keep the converters' promises
// (see reader_checks.hpp); the texts grow only by their fixed words.

#include "reader_checks.hpp"
#include "zav_import/hermes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using zav_protocol::live::TranscriptItem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    const TranscriptItem before{TranscriptItem::System{"before"}, 1};
    std::vector<TranscriptItem> items{before};
    zav_import::hermes::tool_call_items(items, input, 42);
    zav_fuzz::check(items.front() == before, "an item given before was changed");
    items.erase(items.begin());
    zav_fuzz::check_items(items, size);
    for (const auto& item : items) {
      zav_fuzz::check(item.ts == 42, "a tool call without the row's time");
    }

    const std::string text = zav_import::hermes::message_text(input);
    zav_fuzz::check(text.size() <= size, "a message text longer than its content", text);

    const size_t newline = input.find('\n');
    const std::string_view shown = input.substr(0, newline);
    const std::optional<std::string> metadata =
        newline == std::string_view::npos ? std::nullopt
                                          : std::optional<std::string>(input.substr(newline + 1));
    const std::string failure = zav_import::hermes::failure_text(shown, metadata);
    zav_fuzz::check(failure.size() <= size + zav_fuzz::k_item_words,
                    "a failure text longer than its sources", failure);
  });
  return 0;
}
