#include "zav_import/files.hpp"

#include "platform/fs.hpp"
#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace zav_import::util {

namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::paths::display;

namespace {

// The non-empty components of a path other than ".", with whether one was
// "..".
std::vector<std::string> parts(const fs::path& path, bool& dotdot) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") {
      continue;
    }
    if (text == "..") {
      dotdot = true;
    }
    out.push_back(text);
  }
  return out;
}

// Whether `inner`'s components start with all of `outer`'s and go on.
bool strictly_below(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

}  // namespace

// ---- File ----

zav_core::Result<File> File::open(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  ZAV_TRY_ASSIGN(
      zav_core::Fd fd,
      zav_core::Fd::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK).context("open " + display(path)));
  File file(std::move(fd));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return Error::last_os().context("open " + display(path));
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("not a regular file").context("open " + display(path));
  }
  file.m_size = static_cast<uint64_t>(st.st_size);
  file.m_mtime = platform::modification_time(st);
  return file;
}

zav_core::Result<size_t> File::read(char* buf, size_t n) {
  while (true) {
    const ssize_t got = ::read(m_fd.get(), buf, n);
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return Error::last_os();
    }
  }
}

zav_core::Result<size_t> File::read_at(char* buf, size_t n, uint64_t offset) {
  while (true) {
    const ssize_t got = ::pread(m_fd.get(), buf, n, static_cast<off_t>(offset));
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return Error::last_os();
    }
  }
}

// ---- LineReader ----

namespace {

// Room for the whole file and the read that finds its end, within the cap.
size_t first_buffer(uint64_t file_size, size_t cap) {
  constexpr size_t k_least = 4096;
  cap = std::max<size_t>(cap, 1);
  if (file_size >= cap) {
    return cap;
  }
  return std::min(cap, std::max(k_least, static_cast<size_t>(file_size) + 1));
}

// The buffer a reader left on this thread, and its size.
struct SpareBuffer {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};

SpareBuffer& spare_buffer() {
  thread_local SpareBuffer spare;
  return spare;
}

}  // namespace

LineReader::LineReader(File file, size_t buffer_size)
    : m_file(std::move(file)), m_cap(first_buffer(m_file.size(), buffer_size)) {
  SpareBuffer& spare = spare_buffer();
  // Never larger than the caller asked for.
  if (spare.buf && spare.cap >= m_cap && spare.cap <= std::max<size_t>(buffer_size, 1)) {
    m_buf = std::move(spare.buf);
    m_cap = spare.cap;
    return;
  }
  // Not value-initialised: only what was read is ever looked at.
  m_buf.reset(new char[m_cap]);
}

LineReader::~LineReader() {
  SpareBuffer& spare = spare_buffer();
  if (m_buf && m_cap <= k_line_buffer && (!spare.buf || spare.cap < m_cap)) {
    spare.buf = std::move(m_buf);
    spare.cap = m_cap;
  }
}

zav_core::Result<LineReader> LineReader::open(const fs::path& path, size_t buffer_size) {
  ZAV_TRY_ASSIGN(File file, File::open(path));
  return LineReader(std::move(file), buffer_size);
}

zav_core::Result<bool> LineReader::next(std::string_view& line) {
  size_t scanned = m_begin;
  while (true) {
    const void* nl = std::memchr(m_buf.get() + scanned, '\n', m_end - scanned);
    if (nl != nullptr) {
      const auto end = static_cast<size_t>(static_cast<const char*>(nl) - m_buf.get());
      line = std::string_view(m_buf.get() + m_begin, end - m_begin);
      m_begin = end + 1;
      return true;
    }
    if (m_eof) {
      if (m_begin == m_end) {
        return false;
      }
      line = std::string_view(m_buf.get() + m_begin, m_end - m_begin);
      m_begin = m_end;
      return true;
    }
    // Make room: move the partial line to the front, and grow only when the
    // line alone fills the buffer.
    if (m_begin > 0) {
      std::memmove(m_buf.get(), m_buf.get() + m_begin, m_end - m_begin);
      m_end -= m_begin;
      m_begin = 0;
    }
    if (m_end == m_cap) {
      std::unique_ptr<char[]> bigger(new char[m_cap * 2]);
      std::memcpy(bigger.get(), m_buf.get(), m_end);
      m_buf = std::move(bigger);
      m_cap *= 2;
    }
    scanned = m_end;
    const size_t want = m_cap - m_end;
    ZAV_TRY_ASSIGN(const size_t got, m_file.read(m_buf.get() + m_end, want));
    m_read += got;
    // A short read of a regular file that has given at least its size at
    // opening is its end: asking again would only return 0.
    if (got == 0 || (got < want && m_read >= m_file.size())) {
      m_eof = true;
    }
    m_end += got;
  }
}

// ---- Header lines and foreign names ----

zav_core::Result<std::string> read_first_line(const fs::path& path, size_t cap) {
  ZAV_TRY_ASSIGN(File file, File::open(path));
  std::string out;
  char buf[8192];
  while (out.size() <= cap) {
    const size_t want = std::min(sizeof buf, cap + 1 - out.size());
    ZAV_TRY_ASSIGN(const size_t got, file.read(buf, want));
    if (got == 0) {
      return out;
    }
    const std::string_view chunk(buf, got);
    const size_t nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      out.append(chunk.substr(0, nl));
      if (out.size() > cap) {
        break;
      }
      return out;
    }
    out.append(chunk);
  }
  return Error(fmt::format("first line of {} is longer than {} bytes", display(path), cap));
}

zav_core::Status for_each_json_line(
    const fs::path& path, const std::function<void(const zav_protocol::json::Value&)>& fn) {
  ZAV_TRY_ASSIGN(LineReader reader, LineReader::open(path));
  std::string_view line;
  while (true) {
    ZAV_TRY_ASSIGN(const bool more, reader.next(line));
    if (!more) {
      return zav_core::ok();
    }
    line = trim_ascii(line);
    if (line.empty()) {
      continue;
    }
    if (auto value = zav_protocol::json::parse(line); value.ok()) {
      fn(*value);
    }
  }
}

zav_core::Result<std::string> read_file(const fs::path& path) {
  ZAV_TRY_ASSIGN(File file, File::open(path));
  std::string out(static_cast<size_t>(file.size()), '\0');
  size_t filled = 0;
  while (filled < out.size()) {
    ZAV_TRY_ASSIGN(const size_t got, file.read(out.data() + filled, out.size() - filled));
    if (got == 0) {
      out.resize(filled);
      return out;
    }
    filled += got;
  }
  // The file may have grown since it was opened; a full buffer is not grown
  // before that is known, which would double a large file's memory.
  std::array<char, 4096> more{};
  while (true) {
    ZAV_TRY_ASSIGN(const size_t got, file.read(more.data(), more.size()));
    if (got == 0) {
      return out;
    }
    out.append(more.data(), got);
  }
}

namespace {

// The type of a listed entry: a folder, a regular file, or DT_UNKNOWN for
// anything else. False, with errno set, when the listing does not tell and
// the entry's status cannot be read.
bool entry_type(DIR* dir, const dirent* entry, unsigned char& type) {
  type = entry->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  return true;
}

}  // namespace

std::string_view WalkedFile::file_name() const {
  const std::string_view text = path;
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool WalkedFile::has_extension(std::string_view ext) const {
  const std::string_view own = file_name();
  return own.size() > ext.size() && own.ends_with(ext);
}

zav_core::Result<FileMeta> WalkedFile::status() const {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::last_os();
  }
  FileMeta meta;
  meta.size = static_cast<uint64_t>(st.st_size);
  meta.mtime = platform::modification_time(st);
  meta.birth = platform::birth_time(st);
  meta.regular = S_ISREG(st.st_mode);
  meta.directory = S_ISDIR(st.st_mode);
  return meta;
}

std::string join_name(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

zav_core::Status ListedFolder::list() {
  m_entries.clear();
  close();
  // O_NONBLOCK and O_DIRECTORY: whatever was swapped in at this name, opening
  // it cannot block. Below the root a link is not a folder of the walk.
  ZAV_TRY_ASSIGN(m_dir,
                 zav_core::Dir::open(m_path.c_str(), O_NONBLOCK | (m_depth > 0 ? O_NOFOLLOW : 0)));
  DIR* dir = m_dir.get();
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return Error::last_os();
      }
      return zav_core::ok();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = DT_UNKNOWN;
    if (!entry_type(dir, entry, type)) {
      continue;
    }
    if (type == DT_REG || type == DT_DIR) {
      m_entries.push_back(Entry{std::string(name), type == DT_REG});
    }
  }
}

WalkedFile ListedFolder::walked(const Entry& entry) const {
  return WalkedFile{join_name(m_path, entry.name), m_depth + 1, m_dir.fd(), entry.name.c_str()};
}

bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

zav_core::Result<fs::path> path_inside(const fs::path& base, std::string_view name) {
  const fs::path given{std::string(name)};
  const fs::path candidate = given.is_absolute() ? given : base / given;
  bool dotdot = false;
  bool base_dotdot = false;
  const auto outer = parts(base, base_dotdot);
  const auto inner = parts(candidate, dotdot);
  const Error outside(fmt::format("{} is outside {}", display(given), display(base)));
  if (name.empty() || dotdot || !strictly_below(outer, inner)) {
    return outside;
  }
  // A symbolic link on the way may lead out of the folder.
  const auto real_base = real_path(base);
  const auto real_candidate = real_path(candidate);
  if (real_base && real_candidate) {
    bool ignored = false;
    if (!strictly_below(parts(*real_base, ignored), parts(*real_candidate, ignored))) {
      return outside;
    }
  }
  return candidate;
}

}  // namespace zav_import::util
