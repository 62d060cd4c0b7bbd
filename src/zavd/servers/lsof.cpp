/*
 * Parses lsof's tagged lines, in which a "p" line names the process that the following lines
 * belong to. `for_each_field` cuts the text into tag and value, and both parsers keep the current
 * pid between calls, so lines have to arrive in lsof's order.
 */
#include "zavd/servers/lsof.hpp"

#include "zav_core/utf8.hpp"
#include "zavd/servers/process_table.hpp"

#include <algorithm>
#include <utility>

namespace zavd::servers {

namespace {

// Calls `line(tag, value)` for every non-empty line of `output` ("\n" or
// "\r\n"), the tag being its first character.
template <typename F>
void for_each_field(std::string_view output, F line) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view text = output.substr(0, end);
    // A last line without "\n" is consumed whole, which ends the loop.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
    }
    if (text.empty()) {
      continue;
    }
    // The tag is one decoded character, not one byte, so a multi-byte character is not cut in
    // half.
    const size_t tag_length = zav_core::utf8::decode(text, 0).length;
    line(text.substr(0, tag_length), text.substr(tag_length));
  }
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = parse_u32(text.substr(colon + 1));
  // The range test has to precede the cast, which would turn 70000 into 4464.
  if (!port || *port > 0xFFFF) {
    return std::nullopt;
  }
  return Endpoint{std::string(text.substr(0, colon)), static_cast<uint16_t>(*port)};
}

Sockets parse_sockets(std::string_view output) {
  Sockets sockets;
  uint32_t pid = 0;
  std::optional<std::string_view> name;
  for_each_field(output, [&](std::string_view tag, std::string_view value) {
    if (tag == "p") {
      // An unreadable pid becomes 0, so later lines are not credited to the previous process.
      pid = parse_u32(value).value_or(0);
      name.reset();
    } else if (tag == "f") {
      // A new descriptor drops the old name, so its state cannot be paired with another file's
      // address.
      name.reset();
    } else if (tag == "n") {
      name = value;
    } else if (tag == "T" && value.starts_with("ST=") && name) {
      const size_t arrow = name->find("->");
      if (value == "ST=ESTABLISHED" && arrow != std::string_view::npos) {
        if (auto local = parse_endpoint(name->substr(0, arrow))) {
          sockets.established[pid].push_back(local->port);
        }
      } else if (value == "ST=LISTEN" && arrow == std::string_view::npos) {
        if (auto endpoint = parse_endpoint(*name)) {
          auto& seen = sockets.listeners[pid];
          // One process can hold the same listening address through several descriptors.
          if (std::find(seen.begin(), seen.end(), *endpoint) == seen.end()) {
            seen.push_back(std::move(*endpoint));
          }
        }
      }
      name.reset();
    }
  });
  return sockets;
}

std::map<uint32_t, std::string> parse_folders(std::string_view output) {
  std::map<uint32_t, std::string> folders;
  uint32_t pid = 0;
  for_each_field(output, [&](std::string_view tag, std::string_view value) {
    if (tag == "p") {
      pid = parse_u32(value).value_or(0);
    } else if (tag == "n" && pid != 0) {
      folders[pid] = std::string(value);
    }
  });
  return folders;
}

}  // namespace zavd::servers
