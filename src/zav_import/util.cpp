/*
 * Holds the helpers the importers share: comparing paths, reading file times, parsing timestamps,
 * shortening and flattening message texts, and finding the project folder of a working folder.
 * Most are pure functions of their arguments, and unusable input mostly gives an empty optional or
 * an empty text instead of an error. The project lookup is the exception to purity: it reads the
 * file system and keeps its answers in a process-wide cache behind a mutex. Times are milliseconds
 * since 1970 throughout, with finer parts cut off.
 */
#include "zav_import/util.hpp"

#include "platform/fs.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import::util {

using zav_protocol::json::string_member;

namespace {

// The components of a path: "/" for a root, then every non-empty segment,
// dropping "." except as the very first component of a relative path.
std::vector<std::string_view> components(std::string_view text) {
  // The results are views into `text`, which must outlive them. "/a//./b/" gives "/", "a", "b",
  // while "./a" keeps its leading "."; ".." is kept as an ordinary segment.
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

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A time before 1970 gives none, so callers never see a negative value.
std::optional<int64_t> epoch_ms(const timespec& t) {
  if (t.tv_sec < 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so month lengths need no leap case. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, as it indexes the table; parse_ts tests the month before it calls this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> k_days = {31, 28, 31, 30, 31, 30,
                                                      31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : k_days[m - 1];
}

// A cursor over an RFC 3339 text; every read checks and consumes.
class TimeText {
 public:
  explicit TimeText(std::string_view text) : m_text(text) {}

  // Reads exactly `n` digits. On failure the position stays where it was, though `out` may already
  // have been changed.
  bool digits(size_t n, unsigned& out) {
    if (m_text.size() - m_pos < n) {
      return false;
    }
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = m_text[m_pos + i];
      if (c < '0' || c > '9') {
        return false;
      }
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    m_pos += n;
    return true;
  }
  bool one_of(std::string_view chars, char& out) {
    if (m_pos >= m_text.size() || chars.find(m_text[m_pos]) == std::string_view::npos) {
      return false;
    }
    out = m_text[m_pos++];
    return true;
  }
  bool literal(char c) {
    char got = 0;
    return one_of(std::string_view(&c, 1), got);
  }
  // Fraction digits after the full stop, as nanoseconds (digits beyond the
  // ninth are read and dropped).
  bool fraction(int64_t& nanos) {
    size_t n = 0;
    nanos = 0;
    while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (m_text[m_pos] - '0');
      }
      ++n;
      ++m_pos;
    }
    // Pads short fractions up to nine places: ".5" is read as 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) {
      nanos *= 10;
    }
    // False when no digit followed, which makes parse_ts reject a bare full stop.
    return n > 0;
  }
  bool at_end() const { return m_pos == m_text.size(); }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

// Guards the cache below, which maps a working folder's text to its project root. Entries stay for
// the life of the process, so a repository created later doesn't change an answer already given.
std::mutex g_root_mutex;
std::map<std::string, std::string, std::less<>> g_root_cache;

}  // namespace

std::string truncate(std::string_view text, size_t max) {
  return zav_core::utf8::truncate(text, max);
}

// Only "~" alone or before a slash is expanded; "~name/x" stays as written.
std::filesystem::path expand_home(std::string_view text, const zav_core::Environment& env) {
  if (text == "~") {
    return zav_core::paths::home_dir(env);
  }
  if (text.starts_with("~/")) {
    return zav_core::paths::home_dir(env) / std::filesystem::path(std::string(text.substr(2)));
  }
  return std::filesystem::path(std::string(text));
}

// A variable that is empty or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const zav_core::Environment& env, const char* name) {
  std::optional<std::string> value = env.get(name);
  if (!value || value->empty() || !zav_core::utf8::valid(*value)) {
    return std::nullopt;
  }
  return value;
}

// Compares text only: "/a/b/" equals "/a//b", but symbolic links are not followed and ".." is not
// resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::string_view trim_ascii(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_ascii_space(text[begin])) {
    ++begin;
  }
  while (end > begin && is_ascii_space(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// ---- Times and fingerprints ----

zav_core::Result<FileMeta> metadata(const std::filesystem::path& path) {
  platform::FileStatus status;
  if (platform::file_status(path.c_str(), status) != 0) {
    return zav_core::Error::last_os();
  }
  FileMeta meta;
  meta.size = status.size;
  meta.mtime = status.mtime;
  if (status.has_birth) {
    meta.birth = status.birth;
  }
  meta.regular = S_ISREG(status.mode);
  meta.directory = S_ISDIR(status.mode);
  return meta;
}

std::optional<int64_t> ctime_ms(const FileMeta& meta) {
  return meta.birth ? epoch_ms(*meta.birth) : std::nullopt;
}

std::optional<int64_t> mtime_ms(const FileMeta& meta) { return epoch_ms(meta.mtime); }

zav_core::Result<std::string> file_fingerprint(const std::filesystem::path& path) {
  ZAV_TRY_ASSIGN(const FileMeta meta, metadata(path));
  return fingerprint(meta);
}

std::string fingerprint(const FileMeta& meta) {
  // Gives, for example, "1500:42" for 42 bytes modified 1.5 seconds after the epoch. A time before
  // 1970 is written as 0.
  return fmt::format("{}:{}", mtime_ms(meta).value_or(0), meta.size);
}

std::optional<int64_t> parse_ts(std::string_view text) {
  TimeText in(text);
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  char sep = 0;
  // The reads run left to right and each moves the cursor, so their order is the format itself.
  // The date and time may be separated by "T", "t" or a space.
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day) || !in.one_of("Tt ", sep) || !in.digits(2, hour) || !in.literal(':') ||
      !in.digits(2, minute) || !in.literal(':') || !in.digits(2, second)) {
    return std::nullopt;
  }
  // The month test has to come before days_in_month. Second 60 is let through for leap seconds and
  // lands on the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (in.literal('.') && !in.fraction(nanos)) {
    return std::nullopt;
  }
  int64_t offset_minutes = 0;
  char zone = 0;
  // A zone is required; a local time without one is rejected, as its instant would be unknown.
  if (!in.one_of("Zz+-", zone)) {
    return std::nullopt;
  }
  if (zone == '+' || zone == '-') {
    unsigned off_hour = 0;
    unsigned off_minute = 0;
    if (!in.digits(2, off_hour) || !in.literal(':') || !in.digits(2, off_minute) || off_hour > 23 ||
        off_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = (zone == '-' ? -1 : 1) * static_cast<int64_t>(off_hour * 60 + off_minute);
  }
  if (!in.at_end()) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00, and 12:00 at -02:00
  // becomes 14:00.
  const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second - offset_minutes * 60;
  return seconds * 1000 + nanos / 1'000'000;
}

// ---- Texts ----

std::string item_model(std::string_view name) { return truncate(name, k_max_model_chars); }

// Takes the first line that isn't blank and turns each run of white space inside it into one
// space: "\n Fix\t\tbug \nmore" gives "Fix bug". Text with no such line gives none.
std::optional<std::string> title_from(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(pos, end - pos);
    if (end < text.size() && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = zav_core::utf8::trim(line);
    if (!line.empty()) {
      std::string out;
      bool in_space = false;
      for (size_t i = 0; i < line.size();) {
        const auto unit = zav_core::utf8::decode(line, i);
        if (unit.ok && zav_core::utf8::is_space(unit.code_point)) {
          // The space is written only once another character follows, so a run yields a single
          // one.
          in_space = true;
        } else {
          if (in_space) {
            out += ' ';
            in_space = false;
          }
          // Bytes that don't decode are copied as they are, and the loop moves past them by the
          // unit's length.
          out.append(line.substr(i, unit.length));
        }
        i += unit.length;
      }
      return truncate(out, 80);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string display_json(const zav_protocol::json::Value& value) {
  if (value.is_string()) {
    // A string is shown as its own text, without the quotes and escapes that dump would add.
    return truncate(value.get_ref<const std::string&>(), 4000);
  }
  std::string text;
  try {
    text = value.dump(2);
  } catch (const zav_protocol::json::Value::exception&) {
    // A value that can't be serialized is shown as empty text, so one bad value doesn't stop the
    // import.
    text.clear();
  }
  return truncate(text, 4000);
}

std::string content_text(const zav_protocol::json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (!value.is_array()) {
    return {};
  }
  std::string out;
  // A flag and not a test for empty `out`, so that an empty first block still gets its line break
  // before the second.
  bool first = true;
  for (const auto& block : value) {
    if (!block.is_object()) {
      continue;
    }
    const auto type = block.find("type");
    const auto text = block.find("text");
    if (type == block.end() || text == block.end() || !type->is_string() || !text->is_string()) {
      continue;
    }
    const auto& kind = type->get_ref<const std::string&>();
    if (kind != "text" && kind != "input_text" && kind != "output_text") {
      continue;
    }
    if (!first) {
      out += '\n';
    }
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// Differs from content_text in that it accepts only the "text" type and marks where images stood:
// a text "hi" and an image give "hi" and "[image]" on two lines.
std::string text_and_images(const zav_protocol::json::Value& blocks) {
  std::string out;
  bool first = true;
  for (const auto& block : blocks) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "text");
    std::string_view part;
    if (type != nullptr && *type == "text" && text != nullptr) {
      part = *text;
    } else if (type != nullptr && *type == "image") {
      part = "[image]";
    } else {
      continue;
    }
    if (!first) {
      out += '\n';
    }
    out += part;
    first = false;
  }
  return out;
}

// ---- Reading JSON values leniently ----

bool is_true(const zav_protocol::json::Value& value) {
  // Only a JSON true counts; 1, "true" and null are all false.
  return value.is_boolean() && value.get<bool>();
}

bool is_text(const zav_protocol::json::Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::optional<std::string> string_of(const zav_protocol::json::Value& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

// ---- Project roots ----

std::optional<std::string> temp_root(std::string_view path) {
  const auto under = [&](std::string_view root) {
    // The slash test keeps the match on whole components: "/tmp/x" is under "/tmp", "/tmpx" is
    // not.
    return path == root ||
           (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
  };
  // On macOS /tmp and /var are links into /private, so both spellings give one root and threads
  // from either are grouped together.
  if (under("/tmp") || under("/private/tmp")) {
    return std::string("/private/tmp");
  }
  if (under("/var/folders") || under("/private/var/folders")) {
    return std::string("/private/var/folders");
  }
  return std::nullopt;
}

// Walks from `cwd` up towards the home folder and returns the outermost folder holding a ".git",
// since each hit replaces the one before. With repositories at ~/a and ~/a/b, the folder ~/a/b/c
// gives ~/a. The home folder itself is not tested. Without a hit the result is `cwd` less its
// trailing slashes, and temporary folders skip both walk and cache.
std::string project_root_for(std::string_view cwd, const zav_core::Environment& env) {
  if (auto root = temp_root(cwd)) {
    return *root;
  }
  // Held for the whole walk, so concurrent lookups of one folder walk once.
  std::lock_guard lock(g_root_mutex);
  if (auto it = g_root_cache.find(cwd); it != g_root_cache.end()) {
    return it->second;
  }
  const std::filesystem::path home = zav_core::paths::home_dir(env);
  std::string_view start = cwd;
  // Stops at one character so that "/" stays the root.
  while (start.size() > 1 && start.back() == '/') {
    start.remove_suffix(1);
  }
  std::string result = start.empty() ? std::string("/") : zav_core::utf8::lossy(start);
  std::filesystem::path dir{std::string(start)};
  while (!same_path(dir, home)) {
    const std::filesystem::path parent = dir.parent_path();
    // The root folder has no parent to go on to, nor has the last component
    // of a relative path.
    if (parent.empty() || same_path(parent, dir)) {
      break;
    }
    struct stat st {};
    // Any kind of entry counts, because ".git" is a plain file in linked worktrees and submodules.
    if (::stat((dir / ".git").c_str(), &st) == 0) {
      result = zav_core::paths::display(dir);
    }
    dir = parent;
  }
  // Keyed by the text as passed in, the same form the lookup above uses, so "/a" and "/a/" have
  // separate entries.
  g_root_cache.emplace(std::string(cwd), result);
  return result;
}

}  // namespace zav_import::util
