#pragma once
// The harness table: what the daemon knows of each harness, one row per
// `Harness`, so that supporting a new agent program means adding a row rather
// than a case in every module. A row names the program the doctor looks for,
// the import source that reads its sessions, the command that resumes one,
// the model list its threads' context windows are looked up in and, once
// drivers are built, the factory of its live driver.
//
// The table is constant; any thread.

#include "protocol/results.hpp"
#include "protocol/types.hpp"
#include "zav_import/resume.hpp"
#include "zavd/models/models.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zavd::drivers {
class Driver;
}  // namespace zavd::drivers

namespace zavd::harnesses {

using zav_protocol::types::Harness;
using zav_protocol::types::ImportSource;
using zav_protocol::types::ModelChoice;

// Where a thread's model is looked up for its context window.
enum class WindowChoices {
  // Nowhere: only the window the model id implies.
  none,
  // The harness's model catalogue (`models::list` with no profile).
  catalogue,
};
// Makes the live driver of a harness. The signature is the drivers' to settle
// when they are built.
using DriverFactory = std::unique_ptr<drivers::Driver> (*)();

struct HarnessInfo {
  Harness harness;
  // The program the harness runs as, looked up on the widened search path;
  // empty for the shell, which is the owner's SHELL.
  std::string_view program;
  // The source whose importer reads the harness's own sessions; none when
  // nothing is imported from it.
  std::optional<ImportSource> import_source;
  // The harness's part of the command that resumes an imported session; null
  // when its sessions cannot be resumed.
  zav_import::resume::HarnessCommand resume = nullptr;
  // The choices a thread's model is looked up in for its context window.
  WindowChoices window_choices = WindowChoices::none;
  // Null for every harness until the drivers fill it in.
  DriverFactory driver = nullptr;
};

// Every row, in Harness's order (pi, hermes, claude, codex, gemini, cursor,
// antigravity, shell).
std::span<const HarnessInfo> all();

// The row of `harness`; every harness has one.
const HarnessInfo& harness_info(Harness harness);

// The choices a thread of `harness` has its model looked up in for its
// context window: the harness's catalogue when its row says so, else none. A
// catalogue that cannot be listed (a program that fails or overruns) counts
// as empty; never fails. May run pi or agy, so only ask when a window is
// wanted.
boost::asio::awaitable<std::vector<ModelChoice>> window_choices(models::Sources sources,
                                                                Harness harness);

}  // namespace zavd::harnesses
