// Feeds arbitrary lines to the pi driver's event handler, one runner's state
// across all of them, with a compaction threshold so that the daemon's own
// compaction runs too: it never throws, a streamed text never outgrows what
// was streamed, each line gives a bounded number of events and at most one
// reply, the reply is one of the two the handler may write, and the state
// left behind is consistent with it.

#include "protocol/json_reader.hpp"
#include "reader_checks.hpp"
#include "zavd/drivers/pi_events.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace json = zav_protocol::json;
namespace pi = zavd::drivers::pi;
namespace event = zavd::drivers::event;

// One message's items, then a turn error: never more than this many events
// besides the items.
constexpr size_t k_extra_events = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    pi::PiState state;
    // The first byte picks the threshold, so both sides of it are reached.
    const uint64_t threshold = size > 0 ? uint64_t{data[0]} * 1000 : 0;
    state.threshold = [threshold] { return threshold; };
    size_t streamed = 0;  // bytes fed so far
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto value = json::parse(line);
      if (!value.ok()) {
        continue;
      }
      streamed += line.size();
      const bool was_idle = std::holds_alternative<pi::compaction::Idle>(state.compaction);
      const auto handled = pi::handle_event(state, *value);
      size_t items = 0;
      std::vector<zav_protocol::live::TranscriptItem> converted;
      for (const auto& e : handled.events) {
        if (const auto* item = std::get_if<event::Item>(&e)) {
          ++items;
          converted.push_back(item->item);
        } else if (const auto* partial = std::get_if<event::Partial>(&e)) {
          zav_fuzz::check(partial->text.size() <= streamed,
                          "a streamed text outgrew what was streamed");
        }
      }
      zav_fuzz::check_items(converted, line.size());
      zav_fuzz::check(handled.events.size() <= items + k_extra_events, "too many events",
                      std::string(line));
      if (handled.reply) {
        const std::string reply = json::to_compact(*handled.reply);
        const bool stats = reply == R"({"id":"zav-stats","type":"get_session_stats"})";
        const bool compact = reply == R"({"id":"zav-compact","type":"compact"})";
        zav_fuzz::check(stats || compact, "an unexpected reply", reply);
        zav_fuzz::check(
            !stats || (was_idle &&
                       std::holds_alternative<pi::compaction::AwaitingStats>(state.compaction)),
            "statistics asked outside a settled idle turn", reply);
        zav_fuzz::check(
            !compact || std::holds_alternative<pi::compaction::Compacting>(state.compaction),
            "a compaction asked without compacting", reply);
      }
    }
  });
  return 0;
}
