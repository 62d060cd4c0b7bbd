/*
 * Turns marks into text lines and back. Saving builds the whole text first and writes it in one
 * call; taking parses line by line, then deletes the file. Both use the same path helper, and the
 * format string in save_release_marks must stay in step with parse_line, or saved marks are
 * skipped on reading.
 */
#include "zavd/live/release_marks.hpp"

#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zavd::live {

namespace fs = std::filesystem;
namespace log = zav_core::log;

namespace {

constexpr std::string_view k_target = "zavd::live";

// Splits at the first space, so "1700 ab" gives wall_ms 1700 and thread_id "ab". The left part
// must be a number to its end: "12x ab" is refused because from_chars stops at the x. A carriage
// return left by a CRLF ending counts as a blank in the id.
std::optional<ReleaseMark> parse_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  ReleaseMark mark;
  const auto digits = line.substr(0, space);
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), mark.wall_ms);
  mark.thread_id = std::string(line.substr(space + 1));
  const bool blank_in_id = mark.thread_id.find_first_of(" \t\r") != std::string::npos;
  if (ec != std::errc() || end != digits.data() + digits.size() || mark.thread_id.empty() ||
      blank_in_id) {
    return std::nullopt;
  }
  return mark;
}

}  // namespace

fs::path release_marks_path(const fs::path& data_dir) { return data_dir / "released.txt"; }

zav_core::Status save_release_marks(const fs::path& data_dir,
                                    const std::vector<ReleaseMark>& marks) {
  const fs::path path = release_marks_path(data_dir);
  if (marks.empty()) {
    // With an error code, remove does not throw, and a file already absent is no error.
    std::error_code ec;
    fs::remove(path, ec);
    return zav_core::ok();
  }
  std::string text;
  for (const auto& mark : marks) {
    text += fmt::format("{} {}\n", mark.wall_ms, mark.thread_id);
  }
  return zav_core::paths::write_private(path, text);
}

std::vector<ReleaseMark> take_release_marks(const fs::path& data_dir) {
  const fs::path path = release_marks_path(data_dir);
  std::vector<ReleaseMark> marks;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return marks;
  }
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (auto mark = parse_line(line)) {
      marks.push_back(std::move(*mark));
    } else {
      log::warn(k_target, "passing over a line that is not a let-go mark",
                {{"file", path}, {"line", number}});
    }
  }
  in.close();
  // Taken once: a crash after this start must not find them again.
  std::error_code ec;
  fs::remove(path, ec);
  return marks;
}

}  // namespace zavd::live
