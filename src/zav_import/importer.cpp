/*
 * Gathers a scan's records, counters and warnings in a ScanCtx and builds the importers that fill
 * it. The context is set up by chained calls on a temporary before the scan starts. Thread records
 * then enter through `thread` or `threads_made`, which count them first and may pass the gathered
 * batch to the receiver, so the counters include records that have already left `threads`. The
 * Importer defaults answer with an empty success for what a source does not offer.
 */
#include "zav_import/importer.hpp"

#include "zav_import/antigravity.hpp"
#include "zav_import/claude.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/hermes.hpp"
#include "zav_import/pi.hpp"
#include "zav_import/varne.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace zav_import {

// Callable only on a temporary or a moved context: `*this` is moved into the result, so the caller
// must go on with the returned object.
ScanCtx ScanCtx::on_progress(ProgressFn callback, std::function<bool()> wanted) && {
  progress = std::move(callback);
  progress_listening = std::move(wanted);
  return std::move(*this);
}

ScanCtx ScanCtx::on_spread(SpreadFn spread_fn) && {
  spread = std::move(spread_fn);
  return std::move(*this);
}

ScanCtx ScanCtx::on_part(PartFn receiver) && {
  part_receiver = std::move(receiver);
  return std::move(*this);
}

// The threshold is a minimum, not a cut: records added singly leave as 512 and then 4096 at a
// time, but a batch of 5000 leaves whole as one part.
void ScanCtx::hand_on_full_part() {
  if (part_receiver && threads.size() >= (m_handed_part ? k_part_size : k_first_part_size)) {
    m_handed_part = true;
    // `threads` is emptied before the receiver runs, so the next part starts from nothing and no
    // record is handed on twice.
    part_receiver(std::exchange(threads, {}));
  }
}

void ScanCtx::thread(ImportedThread record) {
  ++stats.threads_seen;
  threads.push_back(std::move(record));
  hand_on_full_part();
}

void ScanCtx::threads_made(std::vector<ImportedThread> records) {
  // Counted before the move below, which would leave `records` empty and add 0.
  stats.threads_seen += static_cast<uint32_t>(records.size());
  if (threads.empty()) {
    threads = std::move(records);
  } else {
    threads.insert(threads.end(), std::make_move_iterator(records.begin()),
                   std::make_move_iterator(records.end()));
  }
  hand_on_full_part();
}

void ScanCtx::agent(ImportedAgent record) {
  ++stats.agents_seen;
  agents.push_back(std::move(record));
}

// A missing key is never unchanged, even for an empty fingerprint; a key stored with "" matches
// only an empty one.
bool ScanCtx::known_unchanged(std::string_view key, std::string_view fingerprint) const {
  const auto it = known.find(key);
  return it != known.end() && it->second == fingerprint;
}

bool ScanCtx::is_unchanged(const std::string& key, std::string_view fingerprint) {
  if (!known_unchanged(key, fingerprint)) {
    return false;
  }
  count_unchanged();
  return true;
}

void ScanCtx::count_unchanged() {
  ++stats.threads_seen;
  ++stats.threads_unchanged;
}

void ScanCtx::warn(std::string_view text) {
  if (stats.warnings.size() < k_max_warnings) {
    stats.warnings.emplace_back(text);
  }
}

void ScanCtx::report_progress(std::string_view text) const {
  if (progress) {
    progress(text);
  }
}

void ScanCtx::for_each(size_t n, const std::function<void(size_t)>& job) const {
  // A single job runs on the calling thread even when a spread function is set, and zero jobs
  // never reach it.
  if (spread && n > 1) {
    spread(n, job);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    job(i);
  }
}

bool Importer::present() const {
  for (const auto& path : paths()) {
    struct stat st {};
    // Any failure of stat counts as absent, a folder that may not be searched included.
    if (::stat(path.c_str(), &st) == 0) {
      return true;
    }
  }
  return false;
}

zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> Importer::context(
    const zav_protocol::types::Thread& /*thread*/) const {
  return std::optional<zav_protocol::live::ContextUsage>();
}

zav_core::Result<std::unique_ptr<GrowingTranscript>> Importer::growing_transcript(
    const zav_protocol::types::Thread& /*thread*/) const {
  // A null pointer inside a successful result means "no such reader"; callers must test it apart
  // from the error.
  return std::unique_ptr<GrowingTranscript>();
}

std::vector<std::unique_ptr<Importer>> all(std::shared_ptr<const zav_core::Environment> env) {
  std::vector<std::unique_ptr<Importer>> out;
  out.push_back(std::make_unique<pi::PiImporter>(std::nullopt, std::nullopt, env));
  out.push_back(std::make_unique<hermes::HermesImporter>(hermes::HermesImporter::from_env(env)));
  out.push_back(std::make_unique<claude::ClaudeImporter>(std::nullopt, env));
  out.push_back(std::make_unique<codex::CodexImporter>(codex::CodexImporter::from_env(env)));
  out.push_back(std::make_unique<antigravity::AntigravityImporter>(
      antigravity::AntigravityImporter::from_env(env)));
  out.push_back(std::make_unique<varne::VarneImporter>(varne::VarneImporter::from_env(env)));
  return out;
}

std::vector<std::filesystem::path> Importer::data_files(
    const zav_protocol::types::Thread& thread) const {
  return session_file(thread);
}

std::vector<std::filesystem::path> session_file(const zav_protocol::types::Thread& thread) {
  if (!thread.session.path) {
    return {};
  }
  return {*thread.session.path};
}

std::vector<std::filesystem::path> database_files(const std::string& path) {
  return {path + "-wal", path};
}

std::unique_ptr<Importer> by_kind(ImportSource kind,
                                  std::shared_ptr<const zav_core::Environment> env) {
  // Builds every importer and keeps one; the loop variable refers into the vector, so the pointer
  // has to be moved out before the rest are destroyed.
  for (auto& importer : all(std::move(env))) {
    if (importer->kind() == kind) {
      return std::move(importer);
    }
  }
  // `all` covers every kind; reaching this is a broken build, not bad input.
  std::abort();
}

}  // namespace zav_import
