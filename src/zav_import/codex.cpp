/*
 * Builds codex agents and threads for a scan and finds the rollout file behind a stored thread. A
 * scan goes through the homes in order: a home whose state database reads without error is done,
 * otherwise its rollout files are walked. Lookups of a stored path try the same homes through
 * HomeFiles, which decides whether the path may be used. The first home has a special role, since
 * config.toml is taken from it and its error is the one reported when a lookup fails everywhere.
 * The remaining functions are text and thread helpers shared with the importer's other files.
 */
#include "zav_import/codex.hpp"

#include "protocol/value_read.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/codex_home_files.hpp"
#include "zav_import/codex_internal.hpp"
#include "zav_import/codex_rollouts.hpp"
#include "zav_import/files.hpp"
#include "zav_import/homes.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav_import::codex {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_core::paths::display;
using zav_protocol::json::member;
using zav_protocol::types::Harness;

namespace {

constexpr std::string_view k_state_db = "state_5.sqlite";

// Compared as prefixes of the trimmed text, so the entries are opening tags without their content,
// and the last one also matches a longer heading line.
constexpr std::array<std::string_view, 9> k_injected = {
    "<environment_context>", "<user_instructions>",   "<permissions instructions>",
    "<recommended_plugins>", "<skills_instructions>", "<turn_aborted>",
    "<app-context>",         "<model_switch>",        "# AGENTS.md"};

// Follows links, so a link whose target is gone counts as absent. It does not check that the path
// is a regular file.
bool examinable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A small text file read whole, refusing anything but a regular file.
Result<std::string> read_text(const fs::path& path) {
  ZAV_TRY_ASSIGN(util::File file, util::File::open(path));
  std::string out;
  char buf[8192];
  while (true) {
    ZAV_TRY_ASSIGN(const size_t got, file.read(buf, sizeof buf));
    // A read of zero bytes marks the end of the file; an empty file therefore gives an empty
    // string, not an error.
    if (got == 0) {
      return out;
    }
    out.append(buf, got);
  }
}

// Trimming serves only the test: a text of spaces becomes none, while one with other content is
// returned with its surrounding spaces.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (text && zav_core::utf8::trim(*text).empty()) {
    return std::nullopt;
  }
  return text;
}

// ---- config.toml ----

std::optional<std::string> quoted_value(std::string_view value) {
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) {
    return std::nullopt;
  }
  // The search starts after the opening quote and wants the same character, so "it's" in double
  // quotes keeps its apostrophe. Text after the closing quote, such as a trailing comment, is
  // dropped. For an empty pair of quotes close is 1 and the result is an empty string, which
  // differs from none.
  const size_t close = value.find(value.front(), 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(value.substr(1, close - 1));
}

// An unreadable config.toml is not an error here: the agent is still made, with model and effort
// left empty.
ImportedAgent default_agent(const fs::path& config) {
  CodexConfig values;
  if (auto text = read_text(config); text.ok()) {
    values = parse_config(*text);
  }
  ImportedAgent agent;
  agent.import_key = "codex:default";
  agent.import_path = display(config);
  agent.name = "codex (default)";
  agent.harness = Harness::codex;
  agent.model = std::move(values.model);
  agent.effort = std::move(values.effort);
  agent.autonomy = 3;
  agent.source = ImportSource::codex;
  return agent;
}

}  // namespace

// ---- Shared by the codex importer's files ----

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool starts_after_space(std::string_view text, std::string_view prefix) {
  return zav_core::utf8::trim(text).starts_with(prefix);
}

ImportedThread base_thread(const CodexHome& home) {
  ImportedThread thread;
  thread.harness = Harness::codex;
  thread.source = ImportSource::codex;
  thread.session_home = home.session_home;
  return thread;
}

// A blank folder clears cwd but leaves project_root as it was, since there is nothing to derive it
// from.
void set_cwd(ImportedThread& thread, std::optional<std::string> cwd,
             const zav_core::Environment& env) {
  thread.cwd = non_blank(std::move(cwd));
  if (thread.cwd) {
    thread.project_root = util::project_root_for(*thread.cwd, env);
  }
}

// ---- The importer ----

CodexImporter::CodexImporter(std::vector<CodexHome> homes,
                             std::shared_ptr<const zav_core::Environment> env)
    : Importer(std::move(env)), m_homes(std::move(homes)) {}

// The owner's home must be pushed first, because config() and scan() take the front entry as the
// owner's. Only the second home carries a session_home. env is read through the pointer before the
// last line moves it away.
CodexImporter CodexImporter::from_env(std::shared_ptr<const zav_core::Environment> env) {
  std::vector<CodexHome> homes;
  homes.push_back(CodexHome{util::codex_home(*env), std::nullopt});
  const fs::path varne = zav_core::paths::home_dir(*env) / k_varne_codex_home;
  if (!util::same_path(varne, homes.front().path)) {
    homes.push_back(CodexHome{varne, zav_core::paths::display(varne)});
  }
  return CodexImporter(std::move(homes), std::move(env));
}

std::vector<fs::path> CodexImporter::paths() const {
  std::vector<fs::path> out;
  for (const auto& home : m_homes) {
    out.push_back(home.path);
  }
  return out;
}

// Homes that are not folders are passed over silently, and a failing state database only becomes a
// warning, so the status returned is always ok.
zav_core::Status CodexImporter::scan(ScanCtx& ctx) const {
  // The agent depends on the home folder alone; config.toml itself may be absent.
  if (is_dir(m_homes.front().path)) {
    ctx.agent(default_agent(config()));
  }
  for (const auto& home : m_homes) {
    if (!is_dir(home.path)) {
      continue;
    }
    ctx.report_progress(fmt::format("codex home {}", display(home.path)));
    const fs::path db = home.path / k_state_db;
    // A home without a database goes straight to the walk with no warning. One whose database
    // fails is warned about first, then walked as well.
    if (examinable(db)) {
      auto read = read_state_db(ctx, home, db, env());
      if (read.ok()) {
        continue;
      }
      ctx.warn(fmt::format("codex {}: {}; walking rollouts instead", display(db),
                           read.error().one_line()));
    }
    walk_rollouts(ctx, home, env());
  }
  return zav_core::ok();
}

// The first home that accepts the path wins. Acceptance is about location, so the path returned
// may name a file that no longer exists.
Result<fs::path> CodexImporter::rollout_of(const zav_protocol::types::Thread& thread) const {
  const auto& path = thread.session.path;
  if (!path) {
    return Error(fmt::format("codex thread {} has no rollout path", thread.session.session_id));
  }
  std::optional<Error> first;
  for (const auto& home : m_homes) {
    auto inside = HomeFiles(home.path).find(*path);
    if (inside.ok()) {
      return fs::path(std::move(inside->path));
    }
    // Later homes do not overwrite the error, so the message names the first home.
    if (!first) {
      first = std::move(inside).error();
    }
  }
  // Safe to dereference because the list of homes must not be empty: reaching this point means at
  // least one lookup failed and set it.
  return std::move(*first);
}

CodexConfig parse_config(std::string_view text) {
  CodexConfig out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      // A last line without a newline runs to the end of the text; pos then becomes size + 1,
      // which ends the loop.
      end = text.size();
    }
    std::string_view line = util::trim_ascii(text.substr(pos, end - pos));
    pos = end + 1;
    // Keys below a table header belong to that table.
    if (line.starts_with('[')) {
      break;
    }
    // Only the first equals sign splits the line, so a quoted value may contain more of them. A
    // commented-out setting yields a key starting with "#", which matches neither name below.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = util::trim_ascii(line.substr(0, eq));
    const std::string_view value = util::trim_ascii(line.substr(eq + 1));
    // The whole key is compared, so a longer key that merely begins with "model" is not mistaken
    // for it.
    if (key == "model") {
      out.model = quoted_value(value);
    } else if (key == "model_reasoning_effort") {
      out.effort = quoted_value(value);
    }
  }
  return out;
}

bool is_injected_context(std::string_view text) {
  const std::string_view trimmed = zav_core::utf8::trim(text);
  return std::any_of(k_injected.begin(), k_injected.end(),
                     [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
}

std::optional<std::string> subagent_parent_id(const json::Value& source) {
  const json::Value& id =
      member(member(member(source, "subagent"), "thread_spawn"), "parent_thread_id");
  // The type test must come first, since get_ref is valid only on a string.
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return id.get<std::string>();
}

}  // namespace zav_import::codex
