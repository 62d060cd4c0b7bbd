#pragma once
// What the `serve` command was asked for: the command line fills it in, the
// serve sequence reads it. A plain value.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zavd::server {

struct ServeOptions {
  uint16_t ws_port = 0;
  bool no_initial_import = false;
  std::optional<std::filesystem::path> web_dir;
  friend bool operator==(const ServeOptions&, const ServeOptions&) = default;
};

}  // namespace zavd::server
