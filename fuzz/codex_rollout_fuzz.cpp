// Feeds arbitrary bytes, as the lines of a rollout file, to codex's rollout
// converter: it never throws, only appends, and what the whole text gives
// keeps the converters' promises (see reader_checks.hpp).

#include "reader_checks.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/line_parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zav_protocol::live::TranscriptItem;

// One per process, as the importer keeps one per thread: its buffers carry
// over from input to input.
zav_import::util::LineParser& parser() {
  static zav_import::util::LineParser instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    const TranscriptItem before{TranscriptItem::System{"before"}, 1};
    std::vector<TranscriptItem> items{before};
    std::optional<std::string> model;
    size_t pos = 0;
    while (pos <= text.size()) {
      const size_t end = std::min(text.find('\n', pos), text.size());
      const std::string_view line = text.substr(pos, end - pos);
      zav_import::codex::rollout_line_items(parser(), line, model, items);
      pos = end + 1;
    }
    zav_fuzz::check(items.front() == before, "an item given before was changed");
    items.erase(items.begin());
    zav_fuzz::check_items(items, size);
  });
  return 0;
}
