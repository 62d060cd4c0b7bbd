/*
 * Keeps one constant row per harness and answers lookups by using the harness as the row's index.
 * A compile-time check holds the rows to the enum's order, which that indexing depends on. The
 * context window lookup reads its row first and asks the model catalogue only when the row says
 * so.
 */
#include "zavd/harnesses/harnesses.hpp"

#include "zavd/models/models.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace zavd::harnesses {

namespace {

namespace resume = zav_import::resume;

// A field left out of a row takes its default: no resume command, no window choices, no driver.
constexpr std::array<HarnessInfo, Harness::all.size()> k_table = {{
    {.harness = Harness::pi,
     .program = "pi",
     .import_source = ImportSource::pi,
     .resume = &resume::pi_command,
     .window_choices = WindowChoices::catalogue},
    {.harness = Harness::hermes,
     .program = "hermes",
     .import_source = ImportSource::hermes,
     .resume = &resume::hermes_command},  // its catalogue tells no windows
    {.harness = Harness::claude,
     .program = "claude",
     .import_source = ImportSource::claude,
     .resume = &resume::claude_command,
     .window_choices = WindowChoices::catalogue},
    {.harness = Harness::codex,
     .program = "codex",
     .import_source = ImportSource::codex,
     .resume = &resume::codex_command,
     .window_choices = WindowChoices::catalogue},
    {.harness = Harness::gemini, .program = "gemini", .import_source = std::nullopt},
    {.harness = Harness::cursor,
     .program = "cursor-agent",
     .import_source = std::nullopt,
     .resume = &resume::cursor_command},
    {.harness = Harness::antigravity,
     .program = "agy",
     .import_source = ImportSource::antigravity,
     .resume = &resume::antigravity_command,
     .window_choices = WindowChoices::catalogue},
    {.harness = Harness::shell, .program = "", .import_source = std::nullopt},
}};

// Were the gemini and cursor rows swapped, i = 4 would find cursor where gemini is expected, and
// the build would stop.
constexpr bool in_harness_order() {
  for (size_t i = 0; i < k_table.size(); ++i) {
    if (k_table[i].harness != Harness::all[i]) {
      return false;
    }
  }
  return true;
}
static_assert(in_harness_order(), "one row per harness, in Harness's order");

}  // namespace

std::span<const HarnessInfo> all() { return k_table; }

// No search and no bounds check; the reference stays valid for the whole program, as the table is
// static.
const HarnessInfo& harness_info(Harness harness) { return k_table[harness]; }

boost::asio::awaitable<std::vector<ModelChoice>> window_choices(models::Sources sources,
                                                                Harness harness) {
  // Returns before the catalogue is asked, so hermes, gemini, cursor and shell cost no listing.
  if (harness_info(harness).window_choices == WindowChoices::none) {
    co_return std::vector<ModelChoice>{};
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  std::optional<std::string> no_profile;
  auto listed = co_await models::list(sources, harness, std::move(no_profile));
  // The error is dropped here, so a caller cannot tell a failed listing from an empty one.
  if (!listed.ok()) {
    co_return std::vector<ModelChoice>{};
  }
  co_return std::move(*listed);
}

}  // namespace zavd::harnesses
