/*
 * Finds the web app's folder and answers requests with files from it. The search accepts a folder
 * only when it holds an index page, and `static_files` later takes the recorded folder from the
 * phone state for each request. A target passes two filters: `web_relative_path` judges its text
 * alone, then `real_path_inside` judges where it really leads on disk, on the blocking pool
 * together with the read. An answer starts as 404 and turns into 200 only once the whole file is
 * in memory.
 */
#include "zavd/server/web.hpp"

#include "platform/exe.hpp"
#include "zav_core/fd.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace zavd::server {

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

// Files larger than this are not served: the web app's bundles are far smaller,
// and each answer is held in memory whole.
constexpr size_t k_max_file_bytes = 64 * 1024 * 1024;

bool holds_index(const fs::path& dir) {
  std::error_code ec;
  // With the error code overload, a missing or unreadable folder counts as false instead of
  // throwing.
  return fs::is_regular_file(dir / "index.html", ec);
}

std::optional<fs::path> if_built(fs::path dir) {
  if (holds_index(dir)) {
    return dir;
  }
  return std::nullopt;
}

// The whole file, or none when it cannot be read as a regular file.
std::optional<std::string> read_file(const fs::path& path) {
  auto opened = zav_core::Fd::open(path, O_RDONLY);
  if (!opened.ok()) {
    return std::nullopt;
  }
  const int fd = opened->get();
  std::optional<std::string> out;
  struct stat st {};
  // The check looks at the open descriptor, not the path, so it describes the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= k_max_file_bytes) {
    std::string bytes;
    std::array<char, 65536> chunk{};
    bool failed = false;
    while (true) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // The size is tested again because the file may grow after `fstat`. The sign test comes
      // first, so the cast never sees a negative count.
      if (n < 0 || bytes.size() + static_cast<size_t>(n) > k_max_file_bytes) {
        failed = true;
        break;
      }
      if (n == 0) {
        break;
      }
      bytes.append(chunk.data(), static_cast<size_t>(n));
    }
    if (!failed) {
      out = std::move(bytes);
    }
  }
  return out;
}

// `relative` inside `dir`, all links resolved; none when that real path is
// not inside the folder's own real path, so a link in the web folder cannot
// serve the rest of the disk.
std::optional<fs::path> real_path_inside(const fs::path& dir, const std::string& relative) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) {
    return std::nullopt;
  }
  // Resolving fails for a file that does not exist, so a plain miss ends here. `relative` must not
  // start with "/", since joining an absolute path would discard `root`; `web_relative_path`
  // strips those slashes.
  fs::path real = fs::canonical(root / relative, ec);
  if (ec) {
    return std::nullopt;
  }
  const std::string& prefix = root.native();
  const std::string& full = real.native();
  // A shared prefix is not enough: with the root "/srv/web", the path "/srv/web-old/a" matches all
  // 8 characters, but the next one is "-" and not "/". Requiring a longer path keeps that index in
  // range and refuses the folder itself. A root of "/" already ends in the separator.
  const bool inside = full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0 &&
                      (prefix.back() == '/' || full[prefix.size()] == '/');
  if (!inside) {
    return std::nullopt;
  }
  return real;
}

}  // namespace

std::optional<fs::path> find_web_dir(const WebDirSearch& search) {
  if (search.given && !search.given->empty()) {
    return if_built(*search.given);
  }
  if (search.env && !search.env->empty()) {
    return if_built(fs::path(*search.env));
  }
  if (search.executable && search.executable->has_parent_path()) {
    const fs::path bundled = search.executable->parent_path() / ".." / "Resources" / "web";
    // Unlike the two choices above, a miss here does not end the search: the build tree is still
    // tried.
    if (holds_index(bundled)) {
      return bundled;
    }
  }
  if (!search.built.empty()) {
    return if_built(search.built);
  }
  return std::nullopt;
}

std::optional<fs::path> find_web_dir(std::optional<fs::path> given,
                                     const zav_core::Environment& env) {
  WebDirSearch search;
  search.given = std::move(given);
  if (auto from_env = env.get("ZAV_WEB_DIR")) {
    search.env = std::move(*from_env);
  }
  if (auto exe = platform::executable_path()) {
    search.executable = fs::path(*exe);
  }
  search.built = ZAV_BUILT_WEB_DIR;
  return find_web_dir(search);
}

std::optional<std::string> web_relative_path(std::string_view target) {
  // Percent escapes are not decoded, so "a%20b.js" asks for a file with exactly those characters
  // in its name.
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  if (path.empty()) {
    return std::string("index.html");
  }
  if (path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash leaves an empty last piece, so "assets/" is refused. The dot test covers
    // both ".." and names such as ".env".
    if (piece.empty() || piece.front() == '.') {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return std::string(path);
}

std::string_view mime_type(std::string_view relative) {
  const size_t dot = relative.rfind('.');
  // Only the text after the last dot counts: "app.js.map" gives "map", which is not listed and
  // falls back to the generic binary type.
  const std::string_view ext = dot == std::string_view::npos ? relative : relative.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> k_types{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  for (const auto& [known, type] : k_types) {
    if (ext == known) {
      return type;
    }
  }
  return "application/octet-stream";
}

net::awaitable<FileResponse> static_files(std::shared_ptr<state::AppState> state,
                                          std::string target) {
  FileResponse response;
  const std::optional<fs::path> dir = state->phone().web_dir();
  if (!dir) {
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = k_web_app_not_built;
    co_return response;
  }
  std::optional<std::string> relative = web_relative_path(target);
  if (!relative) {
    co_return response;
  }
  // The job owns copies of both values, and `relative` is still needed here afterwards for the
  // headers.
  auto job = [dir = *dir, relative = *relative]() -> std::optional<std::string> {
    const std::optional<fs::path> file = real_path_inside(dir, relative);
    if (!file) {
      return std::nullopt;
    }
    return read_file(*file);
  };
  auto read = co_await state->blocking().run(std::move(job));
  // The outer result tells whether the job ran, the inner one whether it found a readable file;
  // either failure leaves the bare 404.
  if (!read.ok() || !*read) {
    co_return response;
  }
  response.status = 200;
  response.body = std::move(**read);
  // Browsers may keep files under "assets/" for a year without asking again, so a changed file
  // there needs a new name. Everything else, the index page included, is revalidated before reuse.
  const bool asset = relative->starts_with("assets/");
  response.headers = {
      {"Content-Type", std::string(mime_type(*relative))},
      {"Cache-Control", asset ? "public, max-age=31536000, immutable" : "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  co_return response;
}

}  // namespace zavd::server
