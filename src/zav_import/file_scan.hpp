#pragma once
// Reading many session files at once while the scan context still sees them
// one after another, in the order a walk met them.
//
// The reading of one file (its fingerprint, its lines, its record) touches
// nothing shared, so a scan can spread it over several threads with
// `ScanCtx::for_each`. What the context records (progress texts, warnings,
// counters, records) must come out as a one-by-one scan would give them, so
// each file's reading returns a `FileOutcome`, and `apply_in_order` applies
// the outcomes on the scanning thread in walk order, a bounded chunk at a time.

#include "zav_import/importer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav_import::util {

// What reading one walk entry gave, applied in the order of the members.
struct FileOutcome {
  // Reported first, when not empty.
  std::string progress;
  std::vector<std::string> warnings;
  uint32_t skipped = 0;
  // The key and fingerprint a file was passed over with, to be counted by
  // `ScanCtx::is_unchanged`.
  std::optional<std::pair<std::string, std::string>> unchanged;
  std::optional<ImportedThread> thread;
};

// Calls `read(i)` for every i below `count`, spread by `ctx.for_each` a chunk
// at a time, and applies each outcome to `ctx` in index order. `read` must not
// touch `ctx` other than through its const members.
void apply_in_order(ScanCtx& ctx, size_t count, const std::function<FileOutcome(size_t)>& read);

}  // namespace zav_import::util
