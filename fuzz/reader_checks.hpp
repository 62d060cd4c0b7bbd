#pragma once
// What the fuzzers of the importers' readers share: how a broken promise
// stops the run, and the promises every transcript converter keeps.
//
// A reader of another program's text never throws and never crashes; what it
// gives grows at most linearly with what it read. A fuzzer calls its reader
// inside `guarded`, so an exception is a finding like a crash.
//
// Header-only: each fuzzer is one translation unit.

#include "protocol/json_writer.hpp"
#include "protocol/live.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zav_fuzz {

[[noreturn]] inline void violated(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %.*s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) {
    violated(what, detail);
  }
}

// Runs `fn`; anything it throws breaks the readers' promise.
template <typename Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    violated("exception thrown", e.what());
  } catch (...) {
    violated("exception thrown", "not a std::exception");
  }
}

// Tool inputs and outputs are clipped to this many characters, "…" included.
inline constexpr size_t k_clip_chars = 4000;
// Room for the fixed words a converter adds to an item ("API error: ", "bash-",
// "Compaction summary: ", …).
inline constexpr size_t k_item_words = 64;
// Writing a value back as JSON may lengthen it: "1e5" comes back as
// "100000.0".
inline constexpr size_t k_rewrite_growth = 4;

// The promises of a converter that read `input_size` bytes and gave `items`:
// - at most one item per input byte;
// - every text is UTF-8 (it goes to clients as it is);
// - tool inputs and outputs are clipped, and so are model names, which
//   every item of a message repeats;
// - the other texts together are bounded by the input: a text copied into
//   every item would grow with the square of it;
// - every item writes as JSON.
inline void check_items(const std::vector<zav_protocol::live::TranscriptItem>& items,
                        size_t input_size) {
  using zav_protocol::live::TranscriptItem;
  check(items.size() <= input_size + 2, "more items than input bytes",
        std::to_string(items.size()) + " items from " + std::to_string(input_size) + " bytes");
  size_t unclipped = 0;
  // A text clipped to `clip` characters, or one of the unclipped when 0.
  const auto text = [&](const std::string& value, size_t clip = 0) {
    check(zav_core::utf8::valid(value), "an item text is not UTF-8", value);
    if (clip != 0) {
      check(zav_core::utf8::count(value) <= clip, "an item text is not clipped", value);
    } else {
      unclipped += value.size();
    }
  };
  const auto maybe = [&](const std::optional<std::string>& value, size_t clip = 0) {
    if (value) {
      text(*value, clip);
    }
  };
  for (const TranscriptItem& item : items) {
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, TranscriptItem::ToolCall>) {
            maybe(body.call_id);
            text(body.name);
            text(body.input, k_clip_chars);
          } else if constexpr (std::is_same_v<Body, TranscriptItem::ToolResult>) {
            maybe(body.call_id);
            text(body.output, k_clip_chars);
          } else if constexpr (std::is_same_v<Body, TranscriptItem::Assistant>) {
            text(body.text);
            maybe(body.model, zav_import::util::k_max_model_chars);
          } else {
            text(body.text);
          }
        },
        item.body);
    // Only for its promise never to throw; the text itself is not looked at.
    (void)zav_protocol::json::to_compact(item.to_value());
  }
  const size_t bound = k_rewrite_growth * input_size + k_item_words * items.size();
  check(unclipped <= bound, "item texts grow faster than the input",
        std::to_string(unclipped) + " bytes of text from " + std::to_string(input_size) +
            " bytes in " + std::to_string(items.size()) + " items");
}

}  // namespace zav_fuzz
