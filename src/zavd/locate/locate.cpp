/*
 * Finds a file or folder on this machine from its bare name plus a few known facts: size and
 * modification time for a file, entry names for a folder. Both lookups check the name, ask the
 * Spotlight index for exact matches, add guesses built from usual places under the home folder,
 * and then test each candidate against the disk itself, so a stale index hit drops out. Candidates
 * are resolved to canonical paths first, which lets one place reached by several routes count
 * once. The index query and the disk checks run on the blocking pool, and a failing step yields
 * fewer candidates or an empty answer instead of an error.
 */
#include "zavd/locate/locate.hpp"

#include "platform/fs.hpp"
#include "platform/spotlight.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"
#include "zavd/process/process.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace zavd::locate {

namespace fs = std::filesystem;

namespace {

// The index's answer is cut here; a line cut short by it is dropped.
constexpr size_t k_max_output = size_t{16} << 20;

// A strict order, newest first: equal times answer false both ways, as the sort in rank_folders
// requires.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The canonical path with every link resolved; none when it does not exist.
// A path holding a NUL byte would be cut short by the system, so it names
// nothing.
std::optional<fs::path> real_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) {
    return std::nullopt;
  }
  return real;
}

std::string last_component(const fs::path& path) { return path.filename().string(); }

// A failed stat gives the epoch, so a folder that vanishes while being ranked sorts as very old
// instead of stopping the ranking.
timespec modified_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return timespec{0, 0};
  }
  return platform::modification_time(st);
}

// Nanoseconds are cut, not rounded: 12 s and 345,678,901 ns give 12345. Times before 1970 become
// 0.
int64_t epoch_ms(const timespec& t) {
  if (t.tv_sec < 0) {
    return 0;
  }
  return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec) / 1'000'000;
}

// The folders one level below `root`, links followed, in listing order.
void add_subfolders(const fs::path& root, const std::string& name, std::vector<fs::path>& out) {
  // An error while opening or advancing ends the walk and keeps what was gathered so far. Entries
  // use their own error code, so one that cannot be examined is passed over without ending the
  // loop.
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      // Added without looking whether `name` exists there; real_path drops the misses later.
      out.push_back(it->path() / name);
    }
  }
}

// A candidate that has passed the hard tests of find_file. The rank is 0 when the modification
// time is near the wanted one, else 1; without a wanted time each match keeps 1 and the rank
// decides nothing.
struct FileMatch {
  fs::path path;
  int time_rank = 1;
  bool excluded = false;
  timespec modified{};
};

// Time rank first, then places not excluded, then the newer file. A full tie answers false, so the
// candidate seen earlier stays.
bool better_file(const FileMatch& candidate, const FileMatch& best) {
  if (candidate.time_rank != best.time_rank) {
    return candidate.time_rank < best.time_rank;
  }
  if (candidate.excluded != best.excluded) {
    // The flags differ here, so the candidate wins exactly when the best so far is the excluded
    // one.
    return best.excluded;
  }
  return later(candidate.modified, best.modified);
}

// The share stays 1.0 when the caller names no entries, which leaves place and time to decide the
// order.
struct FolderMatch {
  double share = 1.0;
  bool excluded = false;
  timespec modified{};
  std::string path;
};

// The share of `wanted` among the entries of `folder`; none when it cannot
// be listed.
std::optional<double> entry_share(const fs::path& folder, const std::set<std::string>& wanted) {
  // `wanted` must not be empty, since its size is the divisor; rank_folders checks that. With 4
  // wanted names of which 3 are present the share is 0.75, and further entries in the folder do
  // not lower it.
  std::set<std::string> present;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    present.insert(zav_core::paths::display(it->path().filename()));
  }
  // Also reached when the listing breaks off midway: a share counted from part of the entries
  // would be too low.
  if (ec) {
    return std::nullopt;
  }
  const auto found = std::count_if(wanted.begin(), wanted.end(), [&](const std::string& name) {
    return present.count(name) > 0;
  });
  return static_cast<double>(found) / static_cast<double>(wanted.size());
}

}  // namespace

// The name is later appended to folders to form candidates, so a slash, "." or ".." would lead to
// another place than a direct child.
std::optional<std::string> checked_name(std::string_view name) {
  const std::string_view trimmed = zav_core::utf8::trim(name);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Keeps the name inside the quoted literal of the query and makes a star match itself instead of
// acting as a wildcard: it's* becomes it\'s\*.
std::string escape_query(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\'' || c == '*' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Compares whole components and respects case: "/a/.git/config" is skipped, "/a/.github/config" is
// not. The ".app" test is a suffix test, so everything inside an application bundle is skipped
// too.
bool is_skipped_path(const fs::path& path) {
  for (const fs::path& component : path) {
    const std::string part = zav_core::paths::display(component);
    if (part == ".git" || part == "node_modules" || part == ".Trash" || part.ends_with(".app")) {
      return true;
    }
  }
  return false;
}

// Matches anywhere in the lowercased path, so "/data/MyBackups/a.txt" is excluded through
// "backup". Exclusion only lowers the rank; such a path is still found when nothing better exists.
bool is_excluded(const fs::path& path) {
  static constexpr std::array<std::string_view, 4> k_places = {
      "/library/cloudstorage/", "/library/mobile documents/", "backup", "/time machine"};
  const std::string lower = zav_core::utf8::to_lower(zav_core::paths::display(path));
  return std::any_of(k_places.begin(), k_places.end(), [&](std::string_view place) {
    return lower.find(place) != std::string::npos;
  });
}

// Splits at newlines and drops a carriage return before one: "a\r\nb" gives "a" and "b". A last
// line without newline is kept, and a closing newline adds no empty line.
std::vector<std::string> output_lines(std::string_view out) {
  const std::string text = zav_core::utf8::lossy(out);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(newline + 1);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
    }
    lines.emplace_back(line);
  }
  return lines;
}

// Blocks for up to `limit`, so it belongs on the blocking pool. A failed start, a timeout or a
// nonzero exit all give an empty list, and the callers go on with their guessed places.
std::vector<std::string> run_spotlight(const zav_core::Environment& env, const fs::path& program,
                                       const std::string& query, std::chrono::milliseconds limit) {
  process::Command command;
  command.program = program;
  command.args = {query};
  command.in = process::Stdio::null;
  auto captured = process::run_captured(std::move(command), env, limit, k_max_output);
  if (!captured.ok() || captured->timed_out || captured->status != 0) {
    return {};
  }
  std::string_view out = captured->out;
  // Output of exactly the cap may end in the middle of a path, and a shortened path could name
  // some other existing place.
  if (out.size() == k_max_output && !out.ends_with('\n')) {
    out = out.substr(0, out.rfind('\n') + 1);  // npos + 1 is 0: nothing whole is left
  }
  return output_lines(out);
}

// The job holds `env` by reference, so it must stay alive until the await ends; both callers keep
// the state for that time.
net::awaitable<std::vector<std::string>> mdfind(runtime::BlockingPool& pool,
                                                const zav_core::Environment& env,
                                                std::string query) {
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = [&env, query = std::move(query)]() -> std::vector<std::string> {
    const auto program = platform::spotlight_program();
    if (!program) {
      return {};
    }
    return run_spotlight(env, *program, query, k_spotlight_limit);
  };
  auto paths = co_await pool.run(std::move(job));
  if (!paths.ok()) {
    co_return std::vector<std::string>{};
  }
  co_return std::move(*paths);
}

std::optional<fs::path> find_file(const std::vector<std::string>& spotlight,
                                  const std::string& name, uint64_t size,
                                  std::optional<int64_t> modified, const fs::path& home) {
  // Index hits come first, which matters on ties. The guesses reach one level below each root, so
  // home/Desktop/name appears twice, once as a direct guess and once as a subfolder of home; the
  // `seen` set removes the repeat.
  std::vector<fs::path> candidates(spotlight.begin(), spotlight.end());
  for (const fs::path& root : {home / "Desktop", home / "Downloads", home / "Documents", home}) {
    candidates.push_back(root / name);
    add_subfolders(root, name, candidates);
  }

  std::optional<FileMatch> best;
  std::set<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    auto real = real_path(candidate);
    if (!real) {
      continue;
    }
    struct stat st {};
    // The name is compared after links are resolved, so a link called `name` that points to a file
    // with another name is dropped. Size and name must match exactly, while the time only affects
    // the ranking.
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != size || last_component(*real) != name ||
        !seen.insert(*real).second || is_skipped_path(*real)) {
      continue;
    }
    FileMatch match;
    match.modified = platform::modification_time(st);
    if (modified) {
      // The distance of any two 64-bit times fits in unsigned arithmetic.
      const int64_t ms = epoch_ms(match.modified);
      // Subtracting the smaller from the larger wraps to the right distance even across zero: for
      // -5 and 10, b - a gives 15. A distance equal to the slack already ranks 1.
      const auto a = static_cast<uint64_t>(*modified);
      const auto b = static_cast<uint64_t>(ms);
      const uint64_t apart = *modified >= ms ? a - b : b - a;
      match.time_rank = apart < static_cast<uint64_t>(k_time_slack_ms) ? 0 : 1;
    }
    match.excluded = is_excluded(*real);
    match.path = std::move(*real);
    if (!best || better_file(match, *best)) {
      best = std::move(match);
    }
  }
  if (!best) {
    return std::nullopt;
  }
  return std::move(best->path);
}

// Only builds paths; rank_folders does the checking. The order settles ties there: index hits,
// usual places, home, project roots that bear the name themselves, then children of project roots.
std::vector<fs::path> folder_candidates(const std::vector<std::string>& spotlight,
                                        const std::string& name, const fs::path& home,
                                        const std::vector<std::string>& project_roots) {
  std::vector<fs::path> out(spotlight.begin(), spotlight.end());
  for (const char* parent :
       {"Desktop", "Documents", "Downloads", "Projects", "Developer", "code", "src"}) {
    out.push_back(home / parent / name);
  }
  out.push_back(home / name);
  for (const std::string& root : project_roots) {
    if (last_component(root) == name) {
      out.emplace_back(root);
    }
  }
  for (const std::string& root : project_roots) {
    out.push_back(fs::path(root) / name);
  }
  return out;
}

std::vector<std::string> rank_folders(const std::string& name,
                                      const std::vector<fs::path>& candidates,
                                      const std::vector<std::string>& entries) {
  // A set, so an entry name given twice does not count twice in the share.
  const std::set<std::string> wanted(entries.begin(), entries.end());
  std::set<fs::path> seen;
  std::vector<FolderMatch> kept;
  for (const fs::path& candidate : candidates) {
    auto real = real_path(candidate);
    std::error_code ec;
    if (!real || !fs::is_directory(*real, ec) || last_component(*real) != name ||
        !seen.insert(*real).second || is_skipped_path(*real)) {
      continue;
    }
    FolderMatch match;
    if (!wanted.empty()) {
      const auto share = entry_share(*real, wanted);
      // With entry names given, a folder that cannot be listed is dropped just like one holding
      // too few of them.
      if (!share || *share < k_min_share) {
        continue;
      }
      match.share = *share;
    }
    match.modified = modified_at(*real);
    match.excluded = is_excluded(*real);
    match.path = zav_core::paths::display(*real);
    kept.push_back(std::move(match));
  }
  // Shares have the same divisor, so equal counts compare equal exactly. The share outweighs the
  // place: a backup holding 4 of 4 entries comes before a normal folder holding 3 of 4. The stable
  // sort keeps candidate order on full ties.
  std::stable_sort(kept.begin(), kept.end(), [](const FolderMatch& a, const FolderMatch& b) {
    if (a.share != b.share) {
      return a.share > b.share;
    }
    if (a.excluded != b.excluded) {
      return b.excluded;
    }
    return later(a.modified, b.modified);
  });
  std::vector<std::string> out;
  // Cut only after sorting, so the best matches are the ones that remain.
  for (size_t i = 0; i < kept.size() && i < k_max_folders; ++i) {
    out.push_back(std::move(kept[i].path));
  }
  return out;
}

net::awaitable<std::optional<fs::path>> locate_file(std::shared_ptr<state::AppState> state,
                                                    zav_protocol::params::LocateFileParams params) {
  auto name = checked_name(params.name);
  if (!name) {
    co_return std::nullopt;
  }
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  std::string query = fmt::format("kMDItemFSName == '{}'", escape_query(*name));
  auto spotlight = co_await mdfind(state->blocking(), state->environment(), std::move(query));
  // `name` is moved only now, after the query was built from it. The job owns its inputs, and the
  // directory walks and stats run off the calling task.
  auto job = [spotlight = std::move(spotlight), name = std::move(*name), size = params.size,
              modified = params.modified, home = zav_core::paths::home_dir(state->environment())] {
    return find_file(spotlight, name, size, modified, home);
  };
  auto found = co_await state->blocking().run(std::move(job));
  if (!found.ok()) {
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

net::awaitable<std::vector<std::string>> locate_folder(
    std::shared_ptr<state::AppState> state, zav_protocol::params::LocateFolderParams params) {
  auto name = checked_name(params.name);
  if (!name) {
    co_return std::vector<std::string>{};
  }
  auto op = [](zav_core::store::Store& store) { return store.list_projects(); };
  auto projects = co_await state->with_store(std::move(op));
  std::vector<std::string> roots;
  // A failed store read only loses the project guesses; the search goes on without them.
  if (projects.ok()) {
    for (auto& project : *projects) {
      roots.push_back(std::move(project.root_path));
    }
  }
  // The type condition just thins the index's answer; rank_folders still checks on disk that each
  // candidate is a directory.
  std::string query = fmt::format("kMDItemFSName == '{}' && kMDItemContentType == 'public.folder'",
                                  escape_query(*name));
  auto spotlight = co_await mdfind(state->blocking(), state->environment(), std::move(query));
  auto job = [spotlight = std::move(spotlight), name = std::move(*name), roots = std::move(roots),
              entries = std::move(params.entries),
              home = zav_core::paths::home_dir(state->environment())] {
    return rank_folders(name, folder_candidates(spotlight, name, home, roots), entries);
  };
  auto ranked = co_await state->blocking().run(std::move(job));
  if (!ranked.ok()) {
    co_return std::vector<std::string>{};
  }
  co_return std::move(*ranked);
}

}  // namespace zavd::locate
