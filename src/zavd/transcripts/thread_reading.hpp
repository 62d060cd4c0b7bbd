#pragma once
// Reading a stored thread again: its transcript, a page at a time, through
// the transcript cache, and how full its context window is. The transcripts
// and usages come from the importer of the thread's source; what counts as
// the thread's data files (the cache key) is the importer's to say.
//
// Functions marked blocking touch the disk and run on the blocking pool; the
// rest are pure. None keeps state of its own: the cache is the caller's, and
// the store is reached only through the `Store&` a store call hands in.

#include "protocol/live.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zav_store/store.hpp"
#include "zavd/transcripts/transcript_cache.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::transcripts {

// A transcript page never holds more items than this, and holds this many
// when the client names no limit.
inline constexpr uint32_t k_max_page = 1000;
inline constexpr uint32_t k_default_page = 200;

// The page of `items` from `offset` (the end when beyond it; 0 when absent)
// holding `limit` items (k_default_page when absent, at least 1, at most
// k_max_page).
zav_protocol::live::TranscriptPage cut_page(const zav_import::ItemList& items,
                                            std::optional<uint32_t> offset,
                                            std::optional<uint32_t> limit);

// Blocking: the stamps of the files the thread's transcript is read from, in
// the order its importer names them (`Importer::data_files`); for a thread
// that was never imported, its session file when it has one.
std::vector<FileStamp> data_files(const zav_protocol::types::Thread& thread,
                                  const std::shared_ptr<const zav_core::Environment>& env);

// Blocking: a page of the thread's transcript, from `cache` while the thread
// and its data files are unchanged, else read by a fresh importer of its
// source reading `env` (and cached). A source whose session file only grows
// carries on with the reader cached beside the thread's last transcript,
// which parses only what was appended. Fails with kind not-found "thread has no readable
// source yet" for a thread that was never imported, else with the importer's
// error.
zav_core::Result<zav_protocol::live::TranscriptPage> transcript(
    TranscriptCache& cache, const zav_protocol::types::Thread& thread,
    std::optional<uint32_t> offset, std::optional<uint32_t> limit,
    const std::shared_ptr<const zav_core::Environment>& env);

// Blocking: the context usage the thread's import source tells; none for a
// thread never imported, when the source cannot tell, and when its files
// cannot be read (that only means the usage is not known from them).
std::optional<zav_protocol::live::ContextUsage> imported_usage(
    const zav_protocol::types::Thread& thread,
    const std::shared_ptr<const zav_core::Environment>& env);

// The model of the thread's agent, else of its harness's default agent (the
// one named "… (default)"); none when neither is known.
struct AgentModel {
  std::optional<std::string> model;
};

// Under the store mutex: the thread's `AgentModel`. Fails only with the
// store's error.
zav_core::Result<AgentModel> agent_model(zav_core::store::Store& store,
                                         const zav_protocol::types::Thread& thread);

// The context window of `model` among `choices`: the first choice with that
// very id, else the first whose id has the same last part (after the last
// "/" or ":"); that choice's context, else the window the last part implies.
std::optional<uint64_t> window_for(const std::vector<zav_protocol::types::ModelChoice>& choices,
                                   const std::string& model);

// The model whose window `complete_window` looks up among the choices: the
// usage's, else the thread's, else the agent's model; none when the usage or
// the live usage already tells the window, or no model is known (then the
// choices need not be listed).
std::optional<std::string> window_lookup_model(
    const zav_protocol::live::ContextUsage& usage,
    const std::optional<zav_protocol::live::ContextUsage>& live,
    const zav_protocol::types::Thread& thread, const std::optional<std::string>& agent_model);

// A known usage with its window completed: without a window it takes the
// live usage's, else `window_for` the usage's, the thread's or the agent's
// model; a claude thread whose agent model says "[1m]", or that used more
// than 200,000 tokens, has a window of 1,000,000.
zav_protocol::live::ContextUsage complete_window(
    zav_protocol::live::ContextUsage usage,
    const std::optional<zav_protocol::live::ContextUsage>& live,
    const zav_protocol::types::Thread& thread, const std::optional<std::string>& agent_model,
    const std::vector<zav_protocol::types::ModelChoice>& choices);

}  // namespace zavd::transcripts
