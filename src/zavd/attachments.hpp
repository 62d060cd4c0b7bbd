#pragma once
// Files that clients upload for a chat, one folder of mode 0700 per upload
// under "attachments" in the data directory.

#include <chrono>
#include <filesystem>

namespace zavd::attachments {

// How long an upload is kept.
inline constexpr std::chrono::seconds k_keep_for{2'592'000};  // 30 days

// Removes every upload folder last modified more than 30 days ago. A missing
// or unreadable folder, and any entry that cannot be removed, is skipped
// quietly: pruning never stops the daemon from starting.
void prune(const std::filesystem::path& folder);

}  // namespace zavd::attachments
