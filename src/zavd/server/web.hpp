#pragma once
// The web app: finding its folder at start-up and answering the GET requests
// that no other route takes with files from it. Kept free of the HTTP
// library so that the router alone depends on it.

#include "zav_core/environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::server {

// The body of every fallback answer while no web-app folder was found.
inline constexpr std::string_view k_web_app_not_built =
    "ZAV's web app isn't built. Run `npm run app` (or `npm run build -w @zav/desktop`).";

// Where to look for the web app, in order. An empty `given` or `env` counts
// as not set: an empty folder name would otherwise mean the working directory.
struct WebDirSearch {
  std::optional<std::filesystem::path> given;  // --web-dir
  std::optional<std::string> env;              // ZAV_WEB_DIR
  std::optional<std::filesystem::path> executable;
  std::filesystem::path built;  // the build tree's apps/desktop/dist
};

// The first candidate whose "index.html" is a file (symbolic links followed),
// or none. A given folder (or ZAV_WEB_DIR) is the only candidate when set.
std::optional<std::filesystem::path> find_web_dir(const WebDirSearch& search);

// The same search with ZAV_WEB_DIR from `env`, this executable and this build's tree.
std::optional<std::filesystem::path> find_web_dir(std::optional<std::filesystem::path> given,
                                                  const zav_core::Environment& env);

// One answer of the fallback route; headers in the order they are sent.
struct FileResponse {
  unsigned status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The path of a request target relative to the web folder: without the
// query and leading "/"s, "index.html" for the root. None when the path could
// leave the folder or name a hidden file: an empty piece, a piece starting
// with ".", or a "\".
std::optional<std::string> web_relative_path(std::string_view target);

// The Content-Type for a relative path, by its extension (case-sensitive).
std::string_view mime_type(std::string_view relative);

// Answers a GET of `target` from the recorded web folder; the file is read on
// the blocking pool, afresh for every request. Only files whose real path,
// links resolved, lies inside the folder's are served; others answer 404.
boost::asio::awaitable<FileResponse> static_files(std::shared_ptr<state::AppState> state,
                                                  std::string target);

}  // namespace zavd::server
