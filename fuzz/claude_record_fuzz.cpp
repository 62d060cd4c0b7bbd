// Feeds arbitrary JSON texts to claude's record converter, as a session-file
// line or a message a live claude session streams would reach it: it never
// throws, never touches the items already given, and what it gives keeps the
// converters' promises (see reader_checks.hpp).

#include "protocol/json_reader.hpp"
#include "reader_checks.hpp"
#include "zav_import/claude.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using zav_protocol::live::TranscriptItem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    auto record = zav_protocol::json::parse(text);
    if (!record.ok()) {
      return;
    }
    const TranscriptItem before{TranscriptItem::System{"before"}, 1};
    std::vector<TranscriptItem> items{before};
    zav_import::claude::record_items(*record, items);
    zav_fuzz::check(items.front() == before, "an item given before was changed");
    items.erase(items.begin());
    zav_fuzz::check_items(items, size);
  });
  return 0;
}
