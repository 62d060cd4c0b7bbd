#pragma once
// Small helpers every importer, driver and catalogue shares for turning other
// programs' texts into what the daemon stores and shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zav_import::util {

// A text longer than `max` characters (Unicode scalar values) becomes its
// first max - 1 characters followed by "…"; a shorter one comes back as is.
std::string truncate(std::string_view text, size_t max);

// "~" alone is the home directory and "~/rest" is rest inside it; any other
// text, "~user/…" included, is returned as a path unchanged. The home
// directory is `zav_core::paths::home_dir` ("/" when none is known).
std::filesystem::path expand_home(std::string_view text);

// The value of environment variable `name` when it is set, valid UTF-8 and
// not empty; none otherwise. The folder overrides of claude and pi are read
// this way.
std::optional<std::string> env_text(const char* name);

// Whether two paths name the same place component by component, the way the
// harnesses' own tools compare them: repeated and trailing separators and "."
// components (other than a leading one) make no difference. Nothing is
// resolved on disk and ".." is kept as it is.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zav_import::util
