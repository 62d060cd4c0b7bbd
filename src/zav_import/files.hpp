#pragma once
// Opening and reading other programs' files safely.
//
// The harnesses' data names further files (a parent session's path, a
// conversation id that becomes a file name, a path relative to their home).
// Such a name is used only when it stays inside the folder it belongs to, and
// a file is read only when it is a regular file: a FIFO or a device at that
// place would otherwise block the read while the import lock is held. Files
// are opened with O_NONBLOCK and checked with fstat before any read, so even a
// file swapped for a FIFO after a directory walk saw it cannot hang a scan.
//
// Session files are read one line at a time through a fixed buffer, and a
// header line is read with a cap, so a file of several gigabytes, or one
// without line ends, never has to fit in memory at once.
//
// Objects here are used by one thread at a time; all calls block on the file
// system.

#include "protocol/json_value.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/result.hpp"
#include "zav_import/util.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_import::util {

// Session files are read through a buffer of this size.
inline constexpr size_t k_line_buffer = 256 * 1024;
// A header line longer than this is refused.
inline constexpr size_t k_header_cap = 64 * 1024;

// A regular file open for reading (close-on-exec), closed when dropped.
class File {
 public:
  // Opens `path` without blocking and without becoming its controlling
  // terminal, then checks that it is a regular file. Fails with "open {path}"
  // over the system error, or over "not a regular file".
  static zav_core::Result<File> open(const std::filesystem::path& path);

  int fd() const { return m_fd.get(); }
  // Size and modification time when the file was opened.
  uint64_t size() const { return m_size; }
  const timespec& mtime() const { return m_mtime; }

  // Reads up to `n` bytes at the file position; 0 at the end of the file.
  // Fails with the system error.
  zav_core::Result<size_t> read(char* buf, size_t n);
  // Reads up to `n` bytes at `offset`, leaving the file position alone.
  zav_core::Result<size_t> read_at(char* buf, size_t n, uint64_t offset);

 private:
  explicit File(zav_core::Fd fd) : m_fd(std::move(fd)) {}

  zav_core::Fd m_fd;
  uint64_t m_size = 0;
  timespec m_mtime{};
};

// Reads a file one line at a time. Lines end at "\n", which is not part of
// the line; a last piece without one is a line too. The buffer starts at
// `buffer_size`, or smaller for a smaller file, and grows only to hold a line
// longer than it. It is not cleared: most session files are far smaller than
// the largest buffer, and thousands are read in one import. For the same
// reason a dropped reader leaves its buffer, if no larger than
// `k_line_buffer`, to the next one made on its thread, which takes it when
// it is large enough and no larger than `buffer_size`. Used from one thread
// at a time.
class LineReader {
 public:
  explicit LineReader(File file, size_t buffer_size = k_line_buffer);
  // File::open and its errors.
  static zav_core::Result<LineReader> open(const std::filesystem::path& path,
                                           size_t buffer_size = k_line_buffer);
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;
  ~LineReader();

  // Sets `line` to the next line and returns true, or returns false at the
  // end of the file. The view is valid until the next call. A read error is
  // returned as the system error; lines read before it stay valid results.
  zav_core::Result<bool> next(std::string_view& line);

  File& file() { return m_file; }

 private:
  File m_file;
  std::unique_ptr<char[]> m_buf;
  size_t m_cap = 0;
  uint64_t m_read = 0;
  size_t m_begin = 0;
  size_t m_end = 0;
  bool m_eof = false;
};

// The first line of the file at `path`, without its "\n" (the whole file when
// it has none; "" for an empty file). Opens like File::open. Reads at most
// `cap` + 1 bytes: a line longer than `cap` fails with "first line of {path}
// is longer than {cap} bytes".
zav_core::Result<std::string> read_first_line(const std::filesystem::path& path,
                                              size_t cap = k_header_cap);

// Calls `fn` with each line of the file at `path` that, trimmed of ASCII
// white space, is not empty and parses as JSON (the protocol's reader), in
// file order; other lines are passed over without a word. Fails with
// File::open's errors or a read error, after `fn` saw the lines before it.
zav_core::Status for_each_json_line(
    const std::filesystem::path& path,
    const std::function<void(const zav_protocol::json::Value&)>& fn);

// The whole content of the file at `path`, opened like File::open (a small
// settings or definition file); fails with File::open's errors or a read error.
zav_core::Result<std::string> read_file(const std::filesystem::path& path);

// Whether `name` (an id read from another program's data) can stand as one
// file name: not empty, not "." or "..", and without "/" or NUL. An id that
// is not is never joined onto a folder.
bool is_file_name(std::string_view name);

// `folder` and `name` joined by one "/" (none added after a trailing one), as
// plain text.
std::string join_name(std::string_view folder, std::string_view name);

// One regular file met in a listed folder, valid while that folder is.
struct WalkedFile {
  // Plain text: a path object would take the path apart into components,
  // which for thousands of files costs more than their status calls.
  std::string path;
  // Folders below the walk's root: 1 for a file directly in it.
  size_t depth = 0;
  // The open folder that lists the file, and its name there.
  int folder_fd = -1;
  const char* name = nullptr;

  // The last component of `path`.
  std::string_view file_name() const;
  // Whether the name has the extension `ext` (".jsonl"), as a path's
  // extension goes: a name that is only a dot and the extension has none.
  bool has_extension(std::string_view ext) const;

  // The file's own status (a link is not followed), looked up in its open
  // folder rather than along the whole path; fails with the system error.
  zav_core::Result<FileMeta> status() const;
};

// One folder of a walk, listed and kept open, so that the status of each of
// its files can be taken through it, from any thread, until it is dropped or
// closed. Listing takes one thread; the status calls, which cost far more in
// a folder of thousands of sessions, can then be spread.
class ListedFolder {
 public:
  struct Entry {
    std::string name;
    // A regular file; otherwise a folder.
    bool file = false;
  };

  // The folder `path`, which lies `depth` folders below a walk's root; not
  // listed yet.
  ListedFolder(std::string path, size_t depth) : m_path(std::move(path)), m_depth(depth) {}
  ListedFolder(ListedFolder&&) noexcept = default;
  ListedFolder& operator=(ListedFolder&&) noexcept = default;
  ListedFolder(const ListedFolder&) = delete;
  ListedFolder& operator=(const ListedFolder&) = delete;

  // Lists the folder in the order the file system gives: its regular files
  // and folders;
  // symbolic links and other kinds of entries are passed over, and an entry
  // whose kind cannot be read too. The folder is opened without blocking, and
  // followed when it is a link only as the walk's root (depth 0). Fails with
  // the system error, without context; the entries read before a read error
  // are kept.
  zav_core::Status list();

  const std::string& path() const { return m_path; }
  size_t depth() const { return m_depth; }
  const std::vector<Entry>& entries() const { return m_entries; }
  // The file `entry` (one of `entries()`) as a walk meets it; only while the
  // folder is open.
  WalkedFile walked(const Entry& entry) const;
  // Gives the folder's descriptor back; the entries stay.
  void close() { m_dir = zav_core::Dir(); }
  // Closes the folder and drops its entries, once nothing reads them.
  void release() {
    close();
    std::vector<Entry>().swap(m_entries);
  }
  bool is_open() const { return m_dir.valid(); }

 private:
  // Plain text, as `WalkedFile::path`.
  std::string m_path;
  size_t m_depth = 0;
  std::vector<Entry> m_entries;
  zav_core::Dir m_dir;
};

// The path that `name` (read from another program's data) gives inside
// `base`: a relative name is taken below `base`, an absolute one must already
// lie below it. Fails with "{name} is outside {base}" when the name has a ".."
// component, leads elsewhere, or, once symbolic links are resolved, ends up
// outside the real `base`. A path that does not exist (yet) is checked by its
// text alone; opening it will fail on its own.
zav_core::Result<std::filesystem::path> path_inside(const std::filesystem::path& base,
                                                    std::string_view name);

}  // namespace zav_import::util
