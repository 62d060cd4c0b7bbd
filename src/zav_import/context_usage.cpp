/*
 * Finds the newest context usage in a session file of JSON lines and turns one harness's record
 * into a ContextUsage. `tail_context` opens the file and runs `search_back` over a byte range;
 * that hands each complete line to `try_line`, which filters, parses and applies the caller's
 * rule. The three line rules at the end hold no state and see one parsed line each, so a rule that
 * returns none simply sends the search on to the line before.
 */
#include "zav_import/context_usage.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/paths.hpp"
#include "zav_import/files.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zav_import::util {

namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_protocol::json::member;

namespace {

constexpr size_t k_block = 256 * 1024;

using Found = std::optional<ContextUsage>;

Found try_line(std::string_view line, std::string_view marker, const LineRule& rule) {
  // A cheap byte test that spares most of the parsing. The marker may also sit inside some other
  // text, so the rule still decides.
  if (line.find(marker) == std::string_view::npos) {
    return std::nullopt;
  }
  auto value = json::parse(trim_ascii(line));
  // A line that is not valid JSON, such as a last record only half written, is passed over and
  // does not end the search.
  if (!value.ok()) {
    return std::nullopt;
  }
  return rule(*value);
}

// Searches the lines of the bytes [from, to) of `file` from the last to the
// first and gives the first usage found. The region is read backwards in
// blocks; a line that spans blocks is gathered from its pieces. With
// `drop_first` the bytes before the region's first "\n" are not a line (they
// may be the end of a record that starts before `from`).
Result<Found> search_back(File& file, uint64_t from, uint64_t to, bool drop_first,
                          std::string_view marker, const LineRule& rule) {
  // An empty region gives an empty block; the loop below then never runs.
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(k_block, to - from)));
  // Pieces of the line being gathered, the latest bytes first.
  std::vector<std::string> pieces;
  std::string joined;
  // Puts `head` before the gathered pieces. The view returned points into the block or into
  // `joined`, so it holds only until the next call or read.
  const auto line_with_pieces = [&](std::string_view head) -> std::string_view {
    if (pieces.empty()) {
      return head;
    }
    joined.assign(head);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      joined += *it;
    }
    // The pieces belong to this one line; left in place, they would be appended to the line before
    // it too.
    pieces.clear();
    return joined;
  };
  uint64_t pos = to;
  while (pos > from) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), pos - from));
    pos -= n;
    size_t got = 0;
    // A read may give fewer bytes than asked for, so it is repeated until the block is full.
    while (got < n) {
      ZAV_TRY_ASSIGN(const size_t part, file.read_at(block.data() + got, n - got, pos + got));
      if (part == 0) {
        return Error("the file shrank while it was read");
      }
      got += part;
    }
    size_t end = n;
    while (true) {
      size_t nl = end;
      while (nl > 0 && block[nl - 1] != '\n') {
        --nl;
      }
      if (nl == 0) {
        // Copied, because the next read overwrites the block. With blocks of 4 bytes, "ab\ncd\n"
        // is read as "\ncd\n", giving "", "cd" and an empty piece, then as "ab", which is joined
        // with that piece after the loop.
        pieces.emplace_back(block.data(), end);
        break;
      }
      const std::string_view line = line_with_pieces(std::string_view(block.data() + nl, end - nl));
      if (Found usage = try_line(line, marker, rule)) {
        return usage;
      }
      // Steps over the newline itself, so the next line ends just before it.
      end = nl - 1;
    }
  }
  if (drop_first) {
    return Found();
  }
  // The region's first line has no newline before it, so the loop only gathered it.
  return try_line(line_with_pieces({}), marker, rule);
}

uint64_t count(const json::Value& object, std::string_view key) {
  const json::Value& value = member(object, key);
  return value.is_number_unsigned() ? value.get<uint64_t>() : 0;
}

}  // namespace

Result<std::optional<ContextUsage>> tail_context(const std::filesystem::path& path,
                                                 std::string_view marker, const LineRule& rule) {
  ZAV_TRY_ASSIGN(File file, File::open(path));
  const uint64_t size = file.size();
  if (size > k_context_tail) {
    // For a 10 MiB file this covers the bytes from 6 MiB on. A record cut by that edge is dropped
    // here and seen whole by the full search.
    ZAV_TRY_ASSIGN(Found usage, search_back(file, size - k_context_tail, size, true, marker, rule));
    if (usage) {
      return usage;
    }
  }
  return search_back(file, 0, size, false, marker, rule);
}

std::optional<ContextUsage> pi_line_usage(const json::Value& line) {
  const json::Value& message = member(line, "message");
  const json::Value& usage = member(message, "usage");
  if (!is_text(member(message, "role"), "assistant") || !usage.is_object()) {
    return std::nullopt;
  }
  const uint64_t used = count(usage, "input") + count(usage, "cacheRead") +
                        count(usage, "cacheWrite") + count(usage, "output");
  // Returning none lets an earlier response with real counts be found.
  if (used == 0) {
    return std::nullopt;
  }
  ContextUsage out;
  out.used = used;
  const json::Value& model = member(message, "model");
  const json::Value& provider = member(message, "provider");
  if (model.is_string()) {
    out.model = provider.is_string() ? fmt::format("{}/{}", provider.get_ref<const std::string&>(),
                                                   model.get_ref<const std::string&>())
                                     : model.get<std::string>();
  }
  return out;
}

std::optional<ContextUsage> codex_line_usage(const json::Value& line) {
  const json::Value& payload = member(line, "payload");
  const json::Value& info = member(payload, "info");
  const json::Value& last = member(info, "last_token_usage");
  if (!is_text(member(payload, "type"), "token_count") || !last.is_object()) {
    return std::nullopt;
  }
  ContextUsage out;
  // Unlike the pi rule, a sum of 0 still fits and ends the search.
  out.used = count(last, "input_tokens") + count(last, "output_tokens");
  const json::Value& window = member(info, "model_context_window");
  if (window.is_number_unsigned()) {
    out.window = window.get<uint64_t>();
  }
  return out;
}

std::optional<ContextUsage> claude_line_usage(const json::Value& line, bool accept_sidechain) {
  const json::Value& message = member(line, "message");
  const json::Value& usage = member(message, "usage");
  const json::Value& model = member(message, "model");
  // The string test must come before `get_ref`, which needs a string.
  if (!is_text(member(line, "type"), "assistant") || !usage.is_object() || !model.is_string() ||
      model.get_ref<const std::string&>().starts_with('<')) {
    return std::nullopt;
  }
  const json::Value& sidechain = member(line, "isSidechain");
  // A missing or non-boolean flag counts as not a side chain.
  if (!accept_sidechain && sidechain.is_boolean() && sidechain.get<bool>()) {
    return std::nullopt;
  }
  ContextUsage out;
  out.used = count(usage, "input_tokens") + count(usage, "cache_creation_input_tokens") +
             count(usage, "cache_read_input_tokens") + count(usage, "output_tokens");
  out.model = model.get<std::string>();
  return out;
}

}  // namespace zav_import::util
