#include "zavd/app.hpp"

#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zavd {

namespace {

namespace log = zav_core::log;
using zav_core::Error;
using zav_core::Status;

// Writes all of `text` to a descriptor; output that cannot be written is lost,
// as there is nowhere left to report it.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Error not_built(std::string_view command) {
  return Error(fmt::format("the {} command is not built yet", command));
}

}  // namespace

Status async_main(const Cli& cli) {
  const std::filesystem::path data_dir = cli.data_dir.value_or(zav_core::paths::data_dir());
  // The shared state starts by making the data directory, for every command.
  ZAV_TRY(zav_core::paths::ensure_data_dir(data_dir));

  const Command command = cli.command.value_or(Serve{});
  if (std::holds_alternative<Doctor>(command)) {
    return not_built("doctor");
  }
  if (const auto* import = std::get_if<Import>(&command)) {
    for (const auto& word : import->sources) {
      ZAV_TRY(parse_source(word));
    }
    return not_built("import");
  }
  return not_built("serve");
}

int run_process(const std::vector<std::string>& args) {
  // Logging first, so that everything after it can report.
  const auto colours = log::colours_from_env(std::getenv("NO_COLOR"));
  log::install(log::Filter::from_env(std::getenv("ZAV_LOG")), colours);

  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    put(exit->stream == CliExit::Stream::out ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }

  Status status = async_main(std::get<Cli>(parsed));
  if (!status.ok()) {
    put(STDERR_FILENO, "Error: " + status.error().debug() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zavd
