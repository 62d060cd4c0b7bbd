/*
 * Answers two questions about a stored thread: what its transcript says, and how full its context
 * window is. For the transcript, file stamps form a cache key; a miss goes to the importer, which
 * reads either through a growing reader or in one whole load, and the result is cached before a
 * page is cut from it. For the window, a usage and the agent's model are completed from the live
 * usage, the model choices and the model's name, in that order. The only state shared between
 * calls is the caller's cache.
 */
#include "zavd/transcripts/thread_reading.hpp"

#include "zav_import/importer.hpp"
#include "zavd/models/models.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace zavd::transcripts {

namespace {

namespace types = zav_protocol::types;
using zav_core::Result;
using zav_protocol::live::ContextUsage;
using zav_protocol::live::TranscriptItem;
using zav_protocol::live::TranscriptPage;

// The part of a model id after its last "/" or ":".
std::string_view short_name(std::string_view model) {
  // Either separator counts and the last one wins: "a/b:c" gives "c". The result views the
  // caller's string, so it must not outlive it.
  const size_t cut = model.find_last_of("/:");
  return cut == std::string_view::npos ? model : model.substr(cut + 1);
}

}  // namespace

TranscriptPage cut_page(const zav_import::ItemList& items, std::optional<uint32_t> offset,
                        std::optional<uint32_t> limit) {
  TranscriptPage page;
  page.total = static_cast<uint32_t>(items.size());
  // An offset past the end gives an empty page with the true total, not an error.
  page.offset = std::min(offset.value_or(0), page.total);
  const uint32_t size = std::clamp<uint32_t>(limit.value_or(k_default_page), 1, k_max_page);
  // Added in 64 bits, since an offset near the 32-bit maximum plus the size would wrap. With 450
  // items, offset 400 and no limit, the end is min(450, 600) = 450, so the page holds 50 items.
  const uint32_t end = static_cast<uint32_t>(
      std::min<uint64_t>(page.total, static_cast<uint64_t>(page.offset) + size));
  page.items = items.slice(page.offset, end);
  return page;
}

std::vector<FileStamp> data_files(const types::Thread& thread,
                                  const std::shared_ptr<const zav_core::Environment>& env) {
  std::vector<FileStamp> out;
  if (!thread.imported_from) {
    if (thread.session.path) {
      out.push_back(stamp_file(*thread.session.path));
    }
    return out;
  }
  for (const auto& path :
       zav_import::by_kind(thread.imported_from->source, env)->data_files(thread)) {
    out.push_back(stamp_file(path.native()));
  }
  return out;
}

Result<TranscriptPage> transcript(TranscriptCache& cache, const types::Thread& thread,
                                  std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                                  const std::shared_ptr<const zav_core::Environment>& env) {
  // Taken on every call, so a file that changed since it was cached is read again.
  TranscriptKey key{thread.id, thread.updated_at, data_files(thread, env)};
  // A null result is a miss; an empty transcript that was cached is a non-null pointer and counts
  // as a hit.
  Transcript items = cache.lookup(key);
  if (!items) {
    if (!thread.imported_from) {
      return zav_core::Error::not_found("thread has no readable source yet");
    }
    const auto importer = zav_import::by_kind(thread.imported_from->source, env);
    auto growing = importer->growing_transcript(thread);
    if (!growing.ok()) {
      return std::move(growing).error();
    }
    std::unique_ptr<zav_import::GrowingTranscript> reader = std::move(growing).value();
    // A null reader is not a failure: it sends the thread to the whole load below.
    if (reader) {
      // The kept reader carries on only over the same file; whether that
      // file still holds what it parsed is the reader's own check.
      if (auto kept = cache.take_reader(thread.id); kept && kept->path() == reader->path()) {
        // The fresh reader is replaced and freed here. A kept reader for another path is freed
        // too, as it has already been taken out of the cache.
        reader = std::move(kept);
      }
      // If this fails, the reader goes with the return, so a later call starts over with a fresh
      // one instead of one stopped midway.
      auto read = reader->read();
      if (!read.ok()) {
        return std::move(read).error();
      }
      items = std::make_shared<const zav_import::ItemList>(std::move(read).value());
    } else {
      auto loaded = importer->transcript(thread);
      if (!loaded.ok()) {
        return std::move(loaded).error();
      }
      items = std::make_shared<const zav_import::ItemList>(std::move(loaded).value());
    }
    // The key was stamped before the read. If a file grows in between, the entry carries the older
    // stamps and the next call misses and reads again, rather than serving a short transcript as
    // current.
    cache.insert(std::move(key), items, std::move(reader));
  }
  return cut_page(*items, offset, limit);
}

std::optional<ContextUsage> imported_usage(
    const types::Thread& thread, const std::shared_ptr<const zav_core::Environment>& env) {
  if (!thread.imported_from) {
    return std::nullopt;
  }
  auto loaded = zav_import::by_kind(thread.imported_from->source, env)->context(thread);
  if (!loaded.ok()) {
    return std::nullopt;
  }
  return std::move(loaded).value();
}

Result<AgentModel> agent_model(zav_core::store::Store& store, const types::Thread& thread) {
  if (thread.agent_id) {
    auto agent = store.get_agent(*thread.agent_id);
    if (!agent.ok()) {
      return std::move(agent).error();
    }
    // An agent id the store has no record for is not an error; the search goes on to the harness's
    // default agent.
    if (agent->has_value()) {
      return AgentModel{(*agent)->model};
    }
  }
  auto agents = store.list_agents();
  if (!agents.ok()) {
    return std::move(agents).error();
  }
  // The first match in the store's order wins, even when that agent names no model.
  for (const auto& agent : *agents) {
    if (agent.harness == thread.harness && agent.name.ends_with("(default)")) {
      return AgentModel{agent.model};
    }
  }
  return AgentModel{};
}

std::optional<uint64_t> window_for(const std::vector<types::ModelChoice>& choices,
                                   const std::string& model) {
  const std::string_view name = short_name(model);
  // The exact id is tried over the whole list first, so with choices "a/x" and "b/x" the model
  // "b/x" gets its own entry and not the earlier one with the same last part.
  auto chosen = std::find_if(choices.begin(), choices.end(),
                             [&](const types::ModelChoice& c) { return c.id == model; });
  if (chosen == choices.end()) {
    chosen = std::find_if(choices.begin(), choices.end(),
                          [&](const types::ModelChoice& c) { return short_name(c.id) == name; });
  }
  // A match without a context ends the search among the choices; later ones with the same last
  // part are not tried.
  if (chosen != choices.end() && chosen->context) {
    return chosen->context;
  }
  return models::context_window(name);
}

std::optional<std::string> window_lookup_model(const ContextUsage& usage,
                                               const std::optional<ContextUsage>& live,
                                               const types::Thread& thread,
                                               const std::optional<std::string>& agent_model) {
  if (usage.window || (live && live->window)) {
    return std::nullopt;
  }
  return usage.model ? usage.model : thread.model ? thread.model : agent_model;
}

ContextUsage complete_window(ContextUsage usage, const std::optional<ContextUsage>& live,
                             const types::Thread& thread,
                             const std::optional<std::string>& agent_model,
                             const std::vector<types::ModelChoice>& choices) {
  if (!usage.window && live && live->window) {
    usage.window = live->window;
  }
  if (!usage.window) {
    if (const auto model = window_lookup_model(usage, live, thread, agent_model)) {
      usage.window = window_for(choices, *model);
    }
  }
  // Runs last and overrides a window already found: 250,000 tokens used against a window of
  // 200,000 becomes 1,000,000. Exactly 200,000 used leaves the window as it was.
  if (thread.harness == types::Harness::claude &&
      ((agent_model && agent_model->find("[1m]") != std::string::npos) || usage.used > 200'000)) {
    usage.window = 1'000'000;
  }
  return usage;
}

}  // namespace zavd::transcripts
