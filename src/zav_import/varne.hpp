#pragma once
// The varne importer: the chats and agent-team profiles of the varne terminal
// application, in its database varne.db. Its chats become claude threads
// ("varne:chat:{id}") and its team profiles pi agents ("varne:tessarc:{id}").
//
// A chat that mirrors a claude or codex session whose file is on disk is
// passed over: the claude and codex importers bring that session in under
// their own keys. So varne looks for those files exactly where those
// importers do (`util::claude_config_dir`, `util::codex_home`), or the same
// conversation would be imported twice.
//
// The database is only read, through `util::open_db`. Varne keeps no context
// usage, so `context` keeps the interface's default (none). Everything here
// blocks on the file system: call it on the blocking pool.

#include "protocol/json_value.hpp"
#include "zav_import/importer.hpp"
#include "zav_store/database.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zav_import::varne {

// varne's folder below the home directory.
inline constexpr std::string_view k_app_folder =
    "Library/Application Support/com.dresk.varne-terminal";

struct VarneFolders {
  std::filesystem::path app;
  std::filesystem::path claude_projects;
  std::vector<std::filesystem::path> codex_homes;

  friend bool operator==(const VarneFolders&, const VarneFolders&) = default;
};

class VarneImporter final : public Importer {
 public:
  explicit VarneImporter(VarneFolders folders, std::shared_ptr<const zav_core::Environment> env =
                                                   zav_core::process_environment())
      : Importer(std::move(env)), m_folders(std::move(folders)) {}
  // The app folder in the home directory; the "projects" folder in claude's
  // configuration folder; the owner's codex home and the app folder's
  // "cli-engines/codex-home".
  static VarneImporter from_env(
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

  const VarneFolders& folders() const { return m_folders; }
  std::filesystem::path database() const { return m_folders.app / "varne.db"; }

  ImportSource kind() const override { return ImportSource::varne; }
  // The database alone.
  std::vector<std::filesystem::path> paths() const override { return {database()}; }
  // The team profiles (all but the commander), then the chats that mirror no
  // claude or codex session file. An unreadable row is a warning and a skip;
  // fails only when the database cannot be opened or queried.
  zav_core::Status scan(ScanCtx& ctx) const override;
  // The chat's messages. Fails with "chat no longer exists in varne.db" for
  // a deleted chat; messages that are not a JSON array give no items.
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const override;
  // varne's database and its log.
  std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const override;

 private:
  VarneFolders m_folders;
};

// Whether the database has table `name`; fails with the query's error.
zav_core::Result<bool> table_exists(zav_core::store::Database& db, std::string_view name);

// The transcript item of one element of a chat's messages list: none when it
// holds no text.
std::optional<zav_protocol::live::TranscriptItem> parse_messages(
    const zav_protocol::json::Value& element);

}  // namespace zav_import::varne
