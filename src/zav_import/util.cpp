#include "zav_import/util.hpp"

#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::util {

namespace {

// The components of a path: "/" for a root, then every non-empty segment,
// dropping "." except as the very first component of a relative path.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view segment = text.substr(pos, end - pos);
    if (!segment.empty() && (segment != "." || (out.empty() && pos == 0))) {
      out.push_back(segment);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string truncate(std::string_view text, size_t max) {
  return zav_core::utf8::truncate(text, max);
}

std::filesystem::path expand_home(std::string_view text) {
  if (text == "~") {
    return zav_core::paths::home_dir();
  }
  if (text.starts_with("~/")) {
    return zav_core::paths::home_dir() / std::filesystem::path(std::string(text.substr(2)));
  }
  return std::filesystem::path(std::string(text));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !zav_core::utf8::valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace zav_import::util
