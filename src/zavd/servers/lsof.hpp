#pragma once
// Reading lsof's field output (-F): which processes listen on which TCP
// endpoints, which hold established connections from which local ports, and
// each process's working folder. Pure; lines that do not read are skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::servers {

struct Endpoint {
  std::string host;
  uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Sockets {
  // By pid: each (host, port) at most once, in the order first seen.
  std::map<uint32_t, std::vector<Endpoint>> listeners;
  // By pid: the local port of each established connection, repeats kept.
  std::map<uint32_t, std::vector<uint16_t>> established;

  friend bool operator==(const Sockets&, const Sockets&) = default;
};

// "host:port" split at the last ":"; none without one or when the port is
// not a 16-bit decimal (one leading "+" allowed). "[::1]:8080" gives
// "[::1]" and 8080; "*:*" gives none.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// The output of `lsof -F pnT` over TCP sockets. A name is used by the first
// "ST=" line after it only; listening names with "->" and established ones
// without are ignored.
Sockets parse_sockets(std::string_view output);

// The output of `lsof -d cwd -Fn`: pid to folder, a later line replacing an
// earlier one; names before any readable "p" line are ignored.
std::map<uint32_t, std::string> parse_folders(std::string_view output);

}  // namespace zavd::servers
