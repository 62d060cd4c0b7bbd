#pragma once
// The rollout walk: a codex home's threads read from the rollout files below
// its "sessions" folder, for a home without a usable state database. Private
// to the codex importer's files; the reading of rollout lines and heads is
// declared in codex.hpp.

#include "zav_core/environment.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/importer.hpp"

namespace zav_import::codex {

// Adds the threads of every "rollout-*.jsonl" below the home's "sessions"
// folder to `ctx`, in the walk's order; nothing when there is no such
// folder. Never fails: a folder that cannot be read is a warning, a file
// without a thread id or a session record a warning and a skip. The folders
// are listed and the files read on the scan's threads.
void walk_rollouts(ScanCtx& ctx, const CodexHome& home, const zav_core::Environment& env);

}  // namespace zav_import::codex
