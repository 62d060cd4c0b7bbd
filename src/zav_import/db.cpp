#include "zav_import/db.hpp"

#include "platform/fs.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/files.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace zav_import::util {

namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;
using zav_core::paths::display;
using zav_core::store::Database;

namespace {

constexpr std::string_view k_target = "zav_import::util";
// A file read in place, as though nothing changed it meanwhile.
constexpr std::string_view k_unchanging = "mode=ro&immutable=1";
constexpr std::string_view k_pragmas = "PRAGMA query_only = 1; PRAGMA busy_timeout = 2000;";
// A copy is ours alone, so nothing truncates it under a memory map: reading a
// large table through the map takes a page fault per 64 KiB where reading it
// through SQLite's buffer took a system call per page. A live file is never
// mapped: its owner may shrink it while it is read.
constexpr std::string_view k_copy_pragmas = "PRAGMA mmap_size = 268435456;";

std::atomic<uint64_t> g_snapshot_counter{0};

// What the copy check compares: a file's modification time and size.
struct Stamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  uint64_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Result<Stamp> stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::last_os().context("stat " + display(path));
  }
  const timespec t = platform::modification_time(st);
  return Stamp{t.tv_sec, t.tv_nsec, static_cast<uint64_t>(st.st_size)};
}

// Copies a regular file into a new file of ours (mode 0600, never through a
// link at the target).
Status copy_private(const fs::path& from, const fs::path& to) {
  ZAV_TRY_ASSIGN(File source, File::open(from));
  ZAV_TRY_ASSIGN(const zav_core::Fd out,
                 zav_core::Fd::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR)
                     .context("create " + display(to)));
  switch (platform::copy_in_system(source.fd(), out.get())) {
    case platform::SystemCopy::done:
      return zav_core::ok();
    case platform::SystemCopy::failed:
      return Error::last_os().context("copy " + display(from) + " to " + display(to));
    case platform::SystemCopy::unsupported:
      break;
  }
  std::vector<char> buf(1 << 20);
  while (true) {
    ZAV_TRY_ASSIGN(const size_t got, source.read(buf.data(), buf.size()));
    if (got == 0) {
      return zav_core::ok();
    }
    ZAV_TRY(zav_core::write_all(out.get(), std::string_view(buf.data(), got))
                .context("write " + display(to)));
  }
}

// "SELECT count(*) FROM sqlite_master": reads the schema, so a file that is
// not a database (or not readable) fails here rather than in the importer.
Status check(Database& db) {
  ZAV_TRY_ASSIGN(auto statement, db.prepare("SELECT count(*) FROM sqlite_master"));
  ZAV_TRY_ASSIGN(auto step, statement.step());
  if (step != zav_core::store::Statement::Step::row) {
    return Error("no count from sqlite_master");
  }
  int64_t count = 0;
  return statement.read(0, count);
}

bool is_corrupt(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Opens the copy in a snapshot folder.
Result<Database> open_copy(const fs::path& copy) {
  // Read-write, so SQLite can rebuild the copy's shared-memory index from
  // its log; query_only keeps even the copy unchanged.
  ZAV_TRY_ASSIGN(Database connection,
                 Database::open(copy.string(), Database::OpenMode::read_write));
  // The copy is thrown away: merging its log on close would only cost time.
  ZAV_TRY(connection.keep_log_on_close());
  ZAV_TRY(connection.execute(k_pragmas));
  ZAV_TRY(connection.execute(k_copy_pragmas));
  return connection;
}

// Steps 1–9 of reading a copy: copy the database and its log into a new
// snapshot, and open the copy if neither file changed meanwhile. A change is
// reported as nullopt (read live), a failure as the error.
Result<std::optional<Db>> open_snapshot(const fs::path& path, const fs::path& wal,
                                        const zav_core::Environment& env) {
  ZAV_TRY_ASSIGN(const Stamp db_before, stamp(path));
  ZAV_TRY_ASSIGN(const Stamp wal_before, stamp(wal));
  ZAV_TRY_ASSIGN(Snapshot snapshot, Snapshot::create(env));
  const fs::path copy = snapshot.dir() / "db.sqlite";
  fs::path copy_wal = copy;
  copy_wal += "-wal";
  ZAV_TRY(copy_private(path, copy));
  ZAV_TRY(copy_private(wal, copy_wal));
  ZAV_TRY_ASSIGN(const Stamp db_after, stamp(path));
  ZAV_TRY_ASSIGN(const Stamp wal_after, stamp(wal));
  if (db_before != db_after || wal_before != wal_after) {
    zav_core::log::debug(k_target,
                         fmt::format("{} changed while copying; reading live", display(path)));
    return std::optional<Db>();
  }
  ZAV_TRY_ASSIGN(Database connection, open_copy(copy));
  ZAV_TRY(check(connection));
  return std::optional<Db>(Db{std::move(snapshot), std::move(connection), copy});
}

Result<Db> open_checked(const fs::path& path, std::string_view params) {
  ZAV_TRY_ASSIGN(Database connection, open_read_only(path, params));
  Status checked = check(connection);
  if (!checked.ok()) {
    const int code = connection.error_code();
    return std::move(checked)
        .error()
        .context("read " + display(path))
        .with_kind(is_corrupt(code) ? zav_core::ErrorKind::corrupt : zav_core::ErrorKind::failure);
  }
  return Db{std::nullopt, std::move(connection), params == k_unchanging ? path : fs::path()};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace

// ---- Snapshot ----

fs::path temp_dir(const zav_core::Environment& env) {
  std::optional<std::string> value = env.get("TMPDIR");
  if (value && !value->empty()) {
    return fs::path(std::move(*value));
  }
  std::string user = platform::user_temp_dir();
  if (!user.empty()) {
    return fs::path(std::move(user));
  }
  return fs::path("/tmp");
}

namespace {

constexpr std::string_view k_snapshot_prefix = "zav-import-";

// The pid a snapshot folder's name carries; none for any other name.
std::optional<pid_t> snapshot_pid(std::string_view name) {
  if (!name.starts_with(k_snapshot_prefix)) {
    return std::nullopt;
  }
  name.remove_prefix(k_snapshot_prefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

}  // namespace

void remove_stale_snapshots(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    return;
  }
  const uid_t me = ::geteuid();
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    const std::optional<pid_t> pid = snapshot_pid(path.filename().native());
    if (!pid || *pid == ::getpid()) {
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
      continue;
    }
    // ESRCH only: EPERM means the process runs, as another user.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) {
      continue;
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
    zav_core::log::debug(k_target, "removed a dead import's snapshot", {{"folder", path}});
  }
}

Result<Snapshot> Snapshot::create(const zav_core::Environment& env) {
  // Read once, so the sweep and the new folder agree.
  const fs::path dir = temp_dir(env);
  remove_stale_snapshots(dir);
  const uint64_t n = g_snapshot_counter.fetch_add(1);
  // mkdtemp makes the folder 0700 under a name nobody can claim first.
  std::string pattern = (dir / fmt::format("zav-import-{}-{}-XXXXXX", ::getpid(), n)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error::last_os().context("create " + zav_core::utf8::lossy(pattern));
  }
  return Snapshot(fs::path(pattern));
}

Snapshot::Snapshot(Snapshot&& other) noexcept : m_dir(std::exchange(other.m_dir, fs::path())) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    remove();
    m_dir = std::exchange(other.m_dir, fs::path());
  }
  return *this;
}

Snapshot::~Snapshot() { remove(); }

void Snapshot::remove() {
  if (!m_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
    m_dir.clear();
  }
}

// ---- Opening ----

Result<Database> open_read_only(const fs::path& path, std::string_view params) {
  const std::string uri =
      fmt::format("file:{}?{}", percent_encode(zav_core::utf8::lossy(path.native())), params);
  ZAV_TRY_ASSIGN(Database db, Database::open(uri, Database::OpenMode::read_only)
                                  .context("open read-only " + display(path)));
  ZAV_TRY(db.execute(k_pragmas));
  return db;
}

Result<Db> open_db(const fs::path& path, const zav_core::Environment& env) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(fmt::format("{} not found", display(path)));
  }
  // SQLite would block opening a FIFO, and a device is no database.
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is not a regular file", display(path)));
  }
  fs::path wal = path;
  wal += "-wal";
  struct stat wal_st {};
  const bool has_log = ::stat(wal.c_str(), &wal_st) == 0 && wal_st.st_size > 0;
  if (!has_log) {
    auto immutable = open_checked(path, k_unchanging);
    if (immutable.ok() || immutable.error().kind() != zav_core::ErrorKind::corrupt) {
      return immutable;
    }
    // The owner rewrote the file while we read it as unchanging; a normal
    // read-only connection takes the locks that make such a read safe.
    zav_core::log::debug(
        k_target, fmt::format("{} changed under an immutable read; reading live", display(path)));
    return open_checked(path, "mode=ro");
  }
  auto snapshot = open_snapshot(path, wal, env);
  if (snapshot.ok() && snapshot->has_value()) {
    return std::move(**snapshot);
  }
  if (!snapshot.ok()) {
    zav_core::log::debug(k_target, fmt::format("snapshot of {} failed: {}; reading live",
                                               display(path), snapshot.error().one_line()));
  }
  return open_checked(path, "mode=ro");
}

Result<Database> open_same(const Db& db) {
  if (db.same_bytes.empty()) {
    return Error("a live read has no second view");
  }
  return db.snapshot ? open_copy(db.same_bytes) : open_read_only(db.same_bytes, k_unchanging);
}

Result<std::set<std::string>> columns(Database& db, std::string_view table) {
  ZAV_TRY_ASSIGN(auto statement, db.prepare(fmt::format("PRAGMA table_info({})", table)));
  std::set<std::string> out;
  while (true) {
    ZAV_TRY_ASSIGN(auto step, statement.step());
    if (step == zav_core::store::Statement::Step::done) {
      return out;
    }
    std::string name;
    ZAV_TRY(statement.read(1, name));
    out.insert(std::move(name));
  }
}

}  // namespace zav_import::util
