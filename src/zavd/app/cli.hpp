#pragma once
// The command line: one global option, `--data-dir`, and three subcommands,
// `serve` (also what runs when none is given), `import` and `doctor`.
//
// Parsing is pure: it reads the arguments and the two environment fallbacks of
// `serve` (ZAV_WS_PORT, ZAV_WEB_DIR) from the environment it is given, and
// touches nothing else, so a usage error leaves no trace on disk. Help and
// version requests, and usage errors, come back as a CliExit holding the text
// to print and the exit status (0 and 2).

#include "protocol/types.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/server/serve_options.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavd::app {

using Serve = server::ServeOptions;

struct Import {
  // Source words as typed, in order; turned into sources when the command runs.
  std::vector<std::string> sources;
  friend bool operator==(const Import&, const Import&) = default;
};

struct Doctor {
  friend bool operator==(const Doctor&, const Doctor&) = default;
};

using Command = std::variant<Serve, Import, Doctor>;

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  // Absent when no subcommand was given: the program then serves with the
  // defaults, whatever ZAV_WS_PORT and ZAV_WEB_DIR hold.
  std::optional<Command> command;
};

struct CliExit {
  enum class Stream { out, err };
  int status;
  Stream stream;
  std::string text;
};

// Parses `args` (args[0] is the program path).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const zav_core::Environment& env);

// One source word of `import`, matched exactly. Fails with
// "unknown source {word as a quoted string} (pi, hermes, claude, codex, varne)".
zav_core::Result<zav_protocol::types::ImportSource> parse_source(std::string_view word);

}  // namespace zavd::app
