// The drivers' text helpers, apart from the dispatch: they use nothing of
// the daemon's state or coroutines, so the message readers' fuzzers can
// build them.
#include "zav_import/util.hpp"
#include "zavd/drivers/driver.hpp"

#include <fmt/format.h>

namespace zavd::drivers {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;

std::string format_tokens(uint64_t count) {
  if (count < 1'000) {
    return std::to_string(count);
  }
  if (count < 1'000'000) {
    return fmt::format("{}k", (count + 500) / 1'000);
  }
  // fmt rounds the double's exact value, ties to even, as the text asks.
  std::string text = fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000.0);
  if (text.ends_with(".0M")) {
    text.erase(text.size() - 3, 2);
  }
  return text;
}

std::string block_text(const json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_array()) {
    return zav_import::util::content_text(value);
  }
  if (value.is_object()) {
    const auto text = value.find("text");
    if (text != value.end() && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return {};
}

std::string PartialTexts::append(uint64_t index, types::PartialKind kind, std::string_view piece) {
  for (auto& entry : m_entries) {
    if (entry.index == index && entry.kind == kind) {
      entry.text.append(piece);
      return entry.text;
    }
  }
  m_entries.push_back(Entry{index, kind, std::string(piece)});
  return m_entries.back().text;
}

}  // namespace zavd::drivers
