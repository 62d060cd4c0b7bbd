#pragma once
// Import runs: bringing the stored threads and agents of some import sources
// up to date, one source after another, and telling clients how it goes.
//
// Every caller (the `import.run` method, the start-up import, `threads.start`
// waiting for a new session, a live session after a turn, the `import`
// command) goes through `run`, which holds the state's import lock for the
// whole run, so runs never overlap and a later one waits for the earlier one.
// Scans run on the blocking pool without the store mutex; the store steps
// take it one call at a time. With nobody listening, the next source's scan
// may run while the threads of the one before it are stored; its store
// steps still come after that source's. A failing source costs only its
// own report.

#include "protocol/results.hpp"
#include "protocol/types.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zav_import/importer.hpp"
#include "zav_store/store.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::importing {

namespace net = boost::asio;
using zav_protocol::types::ImportRun;
using zav_protocol::types::ImportSource;
using zav_protocol::types::SourceStatus;

// Gives a fresh importer for a source; called on the blocking pool.
using ImporterFor = std::function<std::unique_ptr<zav_import::Importer>(ImportSource)>;

// The daemon's importers: `zav_import::by_kind` reading `env`.
ImporterFor importers_reading(std::shared_ptr<const zav_core::Environment> env);

// What follows a run: a daemon gives back the memory the scans freed; a
// process that is about to end has no use for that. Such a process (the
// `import` command) does nothing but the run, so each source's records are
// also written while its scan goes on, in one store call that waits for the
// scan's parts: in a daemon that wait would hold up every other store call.
enum class Afterwards { return_memory, process_ends };

// Imports each source in the order given, repeats included; an empty list
// means pi, hermes, claude, codex, varne, antigravity. Returns one report per
// entry, in order, and sends the same list as "import.finished" at the end.
// A source whose importer is absent makes no store call and reports zero
// counts; a failing source reports its error (one line) with zero counts and
// the run goes on. Without `importer_for` the importers read the state's
// environment; tests give their own. `started`, when given, is called once
// the run holds the import lock, before any source is read.
net::awaitable<std::vector<ImportRun>> run(std::shared_ptr<state::AppState> state,
                                           std::vector<ImportSource> sources,
                                           ImporterFor importer_for = {},
                                           std::function<void()> started = {},
                                           Afterwards afterwards = Afterwards::return_memory);

// Sends "import.progress" {source, message}; nobody listening is fine.
void emit_progress(state::AppState& state, ImportSource source, std::string message);

// The blocking scan of one source: a fresh context holding the stored
// fingerprints, whose progress texts go out as "import.progress" unless
// `report` is false, filled by the importer, handing its records to `parts`
// as they gather when that is given. The scan's error comes back as it is.
zav_core::Result<zav_import::ScanCtx> scan_source(zav_core::store::Fingerprints known,
                                                  const std::shared_ptr<state::AppState>& state,
                                                  ImportSource source,
                                                  const zav_import::Importer& importer,
                                                  bool report = true,
                                                  zav_import::PartFn parts = {});

// The doctor's line for one source: whether its files are there, the paths
// its importer reads, its stored thread and agent counts and when it was last
// imported without error. Runs under the store mutex, on the blocking pool.
zav_core::Result<SourceStatus> source_status(
    zav_core::store::Store& store, ImportSource source,
    const std::shared_ptr<const zav_core::Environment>& env);

// `source_status` of the six sources in the order pi, hermes, claude, codex,
// varne, antigravity; the first store error ends the list.
zav_core::Result<std::vector<SourceStatus>> source_statuses(
    zav_core::store::Store& store, const std::shared_ptr<const zav_core::Environment>& env);

}  // namespace zavd::importing
