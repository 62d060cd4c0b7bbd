#pragma once
// The process table: one snapshot of every process on the machine, read
// from the system where it allows (Linux's /proc), else from two `ps`
// listings, and the word helpers that read its command lines. The dev-server
// list, stopping a server and the search for harness programs that hold a
// session elsewhere all read it.
//
// A snapshot is a plain value, built once and only read afterwards; it is as
// fresh as the reads it came from. Taking one reads many files or runs child
// programs and blocks: callers run it on the blocking pool. Everything else
// here is pure.
//
// Words of a command line are runs of non-white-space characters (Unicode
// White_Space); the base name of a word or path is the text after its last
// "/". Name comparisons are exact and case-sensitive except `is_runtime`.

#include "platform/listing.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::servers {

struct ProcessInfo {
  // The executable: its path where the system tells it, else `ps`'s comm
  // column, which may contain spaces.
  std::string comm;
  // The full command line; empty when the second listing lacked the process.
  std::string args;
  // Seconds since the process started; 0 when unreadable.
  uint64_t elapsed = 0;
  // Resident memory in KiB; 0 when unreadable.
  uint64_t rss = 0;
  // 0 when unreadable.
  uint32_t ppid = 0;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// By process id. Ordered, so that every walk over it (and every list built
// from one) comes out the same way twice.
using ProcessTable = std::map<uint32_t, ProcessInfo>;

// The outside programs the listings run, and the reads of the system that
// stand in for them. Tests point them elsewhere; the daemon uses
// `system_tools()`.
struct Tools {
  std::filesystem::path ps = "/bin/ps";
  // Tried in order; the first that starts is used.
  std::vector<std::filesystem::path> lsof;
  // The executable of a process where the system knows it better than `ps`
  // (see platform/listing.hpp); none keeps the comm column. May be empty.
  std::function<std::optional<std::string>(uint32_t)> executable;
  // The table's rows and a process's liveness read from the system as `ps`
  // would give them (see platform/listing.hpp); empty, or an answer of
  // none, runs `ps`.
  std::function<std::optional<std::vector<platform::ProcessRow>>()> processes;
  std::function<std::optional<bool>(uint32_t)> alive;
  std::shared_ptr<const zav_core::Environment> environment;
};

// /bin/ps, the platform's lsof programs, its executable reader and its
// stand-ins for `ps`, and the daemon's own environment.
const Tools& system_tools();

// Runs `program` with `args`, stdin closed, and gives its standard output
// as text (invalid UTF-8 replaced). The exit status is not looked at. Fails
// when the program cannot be started or read, or when it runs past 30 s.
zav_core::Result<std::string> run_listing(const Tools& tools, const std::filesystem::path& program,
                                          std::vector<std::string> args);

// A snapshot from `tools.processes`, or else from
// `ps -axww -o pid=,ppid=,etime=,rss=,comm=` and `ps -axww -o pid=,args=`,
// with each comm replaced by the executable's path where `tools.executable`
// knows it. Both sources give the same table. Fails when neither the system
// nor either `ps` can be read. Blocking.
zav_core::Result<ProcessTable> process_table(const Tools& tools = system_tools());

// The table that rows read from the system give, as `process_table` makes
// it from `ps`'s printing of them: both texts made valid UTF-8 and trimmed.
ProcessTable table_of_rows(std::vector<platform::ProcessRow> rows);

// The table that the two `ps` outputs describe, as `process_table` reads
// them: lines of the first without a readable pid or with fewer than four
// words are skipped, unreadable columns are 0, and lines of the second for
// pids the first lacks are ignored.
ProcessTable parse_process_table(std::string_view stats, std::string_view args);

// Seconds of a `ps` etime, "[[dd-]hh:]mm:ss"; 0 when it does not read (or
// would be negative or overflow).
uint64_t parse_etime(std::string_view etime);

// The parent chain of `pid`, nearest parent first, without `pid` itself. It
// stops at a pid missing from the table, at a parent below 2, at a pid
// already in the chain and after 65 ids.
std::vector<uint32_t> ancestors(uint32_t pid, const ProcessTable& table);

// `text` after its first `n` words, with white space removed at both ends;
// empty when it has fewer words.
std::string_view skip_fields(std::string_view text, size_t n);

// The text after the last "/" of `path`, or all of it.
std::string_view base_name(std::string_view path);

// Whether `name` (ASCII case ignored) names a language runtime: bun, php,
// node, deno, ruby, java, perl, python, dotnet, python3, beam.smp, or
// "python" followed by dots and digits only (python3.12).
bool is_runtime(std::string_view name);

// An unsigned decimal with at most one leading "+", no other sign or blank;
// none when it does not fit 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace zavd::servers
