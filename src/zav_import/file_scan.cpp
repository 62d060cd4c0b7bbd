/*
 * Cuts the indexes into chunks, lets the reads of a chunk fill one slot per index, possibly on
 * several threads, then hands the slots to the context in index order on the calling thread. A
 * chunk is applied in full before the next is read.
 */
#include "zav_import/file_scan.hpp"

#include <algorithm>

namespace zav_import::util {

namespace {

// Enough files to keep every core busy, few enough that progress texts keep
// flowing and a chunk's records stay small.
constexpr size_t k_chunk = 256;

}  // namespace

void apply_in_order(ScanCtx& ctx, size_t count, const std::function<FileOutcome(size_t)>& read,
                    const std::function<bool(size_t)>& costly,
                    const std::function<std::string(size_t)>& progress) {
  std::vector<FileOutcome> outcomes;
  for (size_t first = 0; first < count; first += k_chunk) {
    // A count of 600 gives chunks of 256, 256 and 88.
    const size_t n = std::min(k_chunk, count - first);
    outcomes.assign(n, FileOutcome{});
    bool any_costly = false;
    for (size_t i = 0; i < n && !any_costly; ++i) {
      any_costly = costly(first + i);
    }
    // Each job writes only its own slot, and the vector already has its size, so jobs need no
    // lock.
    const auto job = [&](size_t i) { outcomes[i] = read(first + i); };
    if (any_costly) {
      ctx.for_each(n, job);
    } else {
      for (size_t i = 0; i < n; ++i) {
        job(i);
      }
    }
    // Asked once per chunk, so a change in the answer takes effect with the next chunk.
    const bool wanted = ctx.progress_wanted();
    for (size_t i = 0; i < n; ++i) {
      FileOutcome& outcome = outcomes[i];
      if (wanted) {
        if (const std::string text = progress(first + i); !text.empty()) {
          ctx.report_progress(text);
        }
      }
      for (const std::string& warning : outcome.warnings) {
        ctx.warn(warning);
      }
      ctx.stats.skipped += outcome.skipped;
      if (outcome.unchanged) {
        ctx.count_unchanged();
      }
      if (outcome.thread) {
        ctx.thread(std::move(*outcome.thread));
      }
    }
  }
}

}  // namespace zav_import::util
