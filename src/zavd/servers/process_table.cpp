/*
 * Builds a table of processes keyed by pid, from the platform's own rows when it supplies them and
 * otherwise from two `ps` listings joined by pid. `process_table` picks the source and then
 * replaces command names with executable paths where those can be read. The text helpers cut
 * columns and read numbers strictly, so a malformed pid drops its row while other malformed
 * numbers become 0. `ancestors` later follows the parent pids stored in the finished table.
 */
#include "zavd/servers/process_table.hpp"

#include "platform/listing.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/process/process.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace zavd::servers {

namespace {

namespace utf8 = zav_core::utf8;
using zav_core::Error;
using zav_core::Result;

// The listings have no limit of their own; this one only keeps a hung `ps`
// from holding a blocking thread for ever.
constexpr std::chrono::seconds k_listing_limit{30};
// `ps -axww` on a busy machine prints a few hundred KiB; keep far more.
constexpr size_t k_listing_bytes = size_t{64} << 20;

// A decimal with at most one leading "+" (or, when `allow_minus`, a "-"
// instead); nothing else around it.
template <typename T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) {
  const bool plus = text.starts_with('+');
  if (plus) {
    text.remove_prefix(1);
  }
  // `std::from_chars` takes no "+", so one was removed above; a second sign, as in "++5" or "+-5",
  // is refused here.
  if (text.empty() || text.front() == '+' || (text.front() == '-' && (plus || !allow_minus))) {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: a value too large for the type sets `error`, while "80x" parses as 80
  // but stops before the end.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  return parse_integer<uint64_t>(text, false);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  return parse_integer<int64_t>(text, true);
}

// The lines of a listing: "\n" or "\r\n" ends one, empty lines are skipped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

// Position of the first non-space at or after `pos` (or of the first space,
// when `space` is false).
size_t skip(std::string_view text, size_t pos, bool space) {
  while (pos < text.size()) {
    // Steps go by decoded character, so the position stays on a character boundary. Bytes that do
    // not decode count as non-space.
    const auto unit = utf8::decode(text, pos);
    if ((unit.ok && utf8::is_space(unit.code_point)) != space) {
      break;
    }
    pos += unit.length;
  }
  return pos;
}

}  // namespace

const Tools& system_tools() {
  // Built once, on first use; the list of lsof programs and the environment are then kept for the
  // life of the process.
  static const Tools tools = [] {
    Tools made;
    for (auto& program : platform::lsof_programs()) {
      made.lsof.emplace_back(std::move(program));
    }
    made.executable = &platform::process_executable;
    made.processes = &platform::list_processes;
    made.alive = &platform::process_alive;
    made.environment = zav_core::process_environment();
    return made;
  }();
  return tools;
}

Result<std::string> run_listing(const Tools& tools, const std::filesystem::path& program,
                                std::vector<std::string> args) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  // With no input to read, the listing cannot wait on the daemon's stdin.
  command.in = process::Stdio::null;
  const auto environment = tools.environment ? tools.environment : zav_core::process_environment();
  auto captured =
      process::run_captured(std::move(command), *environment,
                            std::chrono::milliseconds(k_listing_limit), k_listing_bytes);
  if (!captured.ok()) {
    return std::move(captured).error();
  }
  // A listing cut off by the limit may be incomplete, so it is reported as an error and its output
  // is dropped.
  if (captured->timed_out) {
    return Error(program.string() + " did not finish within 30 s");
  }
  return utf8::lossy(captured->out);
}

std::string_view skip_fields(std::string_view text, size_t n) {
  // Leading blanks go first, then each round passes one word and the blanks after it. With n = 4,
  // " 12 1 00:05 900 /opt/My App" gives "/opt/My App", its inner blank kept. Fewer than n fields
  // give an empty view.
  size_t pos = skip(text, 0, true);
  for (size_t i = 0; i < n; ++i) {
    pos = skip(text, skip(text, pos, false), true);
  }
  return utf8::trim(text.substr(pos));
}

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The result is a view into `path`, and is empty when the path ends in "/".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_runtime(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  static constexpr std::string_view k_runtimes[] = {
      "bun",  "php",    "node",   "deno",    "ruby",     "java",
      "perl", "python", "dotnet", "python3", "beam.smp",
  };
  if (std::find(std::begin(k_runtimes), std::end(k_runtimes), lower) != std::end(k_runtimes)) {
    return true;
  }
  if (!lower.starts_with("python")) {
    return false;
  }
  // Versioned interpreters count too: after the six letters of "python" come just digits and dots,
  // so "python3.12" passes and "pythonw" does not.
  return std::all_of(lower.begin() + 6, lower.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  return parse_integer<uint32_t>(text, false);
}

uint64_t parse_etime(std::string_view etime) {
  int64_t days = 0;
  std::string_view clock = etime;
  // Elapsed time is [[days-]hours:]minutes:seconds. "2-03:04:05" gives 172800 + 10800 + 240 + 5 =
  // 183845 seconds. Unreadable text gives 0, the same as a process that has just started.
  if (const size_t dash = etime.find('-'); dash != std::string_view::npos) {
    const auto read = parse_i64(etime.substr(0, dash));
    if (!read) {
      return 0;
    }
    days = *read;
    clock = etime.substr(dash + 1);
  }
  std::vector<int64_t> pieces;
  size_t start = 0;
  while (true) {
    const size_t colon = clock.find(':', start);
    // After the last colon `colon - start` is still larger than what remains, so `substr` stops at
    // the end of the text.
    const auto read = parse_i64(clock.substr(start, colon - start));
    if (!read) {
      return 0;
    }
    pieces.push_back(*read);
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  int64_t seconds = 0;
  // Overflow reads as unreadable rather than as a wrapped age.
  auto add = [&seconds](int64_t value, int64_t unit) {
    int64_t scaled = 0;
    return !__builtin_mul_overflow(value, unit, &scaled) &&
           !__builtin_add_overflow(seconds, scaled, &seconds);
  };
  bool fits = add(days, 86400);
  // Other numbers of pieces add nothing to the days, so a bare "42" gives 0.
  if (pieces.size() == 3) {
    fits = fits && add(pieces[0], 3600) && add(pieces[1], 60) && add(pieces[2], 1);
  } else if (pieces.size() == 2) {
    fits = fits && add(pieces[0], 60) && add(pieces[1], 1);
  }
  // Signed pieces can bring the sum below zero ("0--5:00" gives -300), which the cast would turn
  // into an enormous age.
  if (!fits || seconds < 0) {
    return 0;
  }
  return static_cast<uint64_t>(seconds);
}

ProcessTable parse_process_table(std::string_view stats, std::string_view args) {
  ProcessTable table;
  for (const auto line : lines(stats)) {
    const auto words = utf8::words(line);
    // Four columns are required; a row that has no fifth is kept with an empty `comm`.
    if (words.size() < 4) {
      continue;
    }
    const auto pid = parse_u32(words[0]);
    if (!pid) {
      continue;
    }
    ProcessInfo info;
    // `comm` is the last column because it may contain blanks; it is taken from the raw line so
    // that they survive.
    info.comm = std::string(skip_fields(line, 4));
    info.ppid = parse_u32(words[1]).value_or(0);
    info.elapsed = parse_etime(words[2]);
    info.rss = parse_u64(words[3]).value_or(0);
    table[*pid] = std::move(info);
  }
  for (const auto line : lines(args)) {
    const auto words = utf8::words(line);
    const auto pid = words.empty() ? std::nullopt : parse_u32(words[0]);
    if (!pid) {
      continue;
    }
    // Arguments are added just to rows the first listing had. A process seen there alone keeps
    // empty `args`, and one seen here alone is ignored.
    if (auto found = table.find(*pid); found != table.end()) {
      found->second.args = std::string(skip_fields(line, 1));
    }
  }
  return table;
}

ProcessTable table_of_rows(std::vector<platform::ProcessRow> rows) {
  ProcessTable table;
  for (auto& row : rows) {
    ProcessInfo info;
    // `trim` returns a view into the temporary made by `lossy`, so the copy has to happen in the
    // same statement.
    info.comm = std::string(utf8::trim(utf8::lossy(row.comm)));
    info.args = std::string(utf8::trim(utf8::lossy(row.args)));
    info.elapsed = row.elapsed;
    info.rss = row.rss;
    info.ppid = row.ppid;
    table[row.pid] = std::move(info);
  }
  return table;
}

Result<ProcessTable> process_table(const Tools& tools) {
  std::optional<std::vector<platform::ProcessRow>> rows;
  // An unset function or an empty optional leads to `ps`; a present but empty list is accepted as
  // an empty table.
  if (tools.processes) {
    rows = tools.processes();
  }
  ProcessTable table;
  if (rows) {
    table = table_of_rows(std::move(*rows));
  } else {
    // The two listings are independent: run them side by side, which halves
    // the wait on a busy machine.
    std::optional<Result<std::string>> args_run;
    std::thread args_thread([&] {
      args_run.emplace(run_listing(tools, tools.ps, {"-axww", "-o", "pid=,args="}));
    });
    auto stats = run_listing(tools, tools.ps, {"-axww", "-o", "pid=,ppid=,etime=,rss=,comm="});
    // The join has to come before the returns below: the thread writes to the local `args_run`,
    // and destroying a thread that is still joinable ends the program.
    args_thread.join();
    if (!stats.ok()) {
      return std::move(stats).error();
    }
    if (!args_run->ok()) {
      return std::move(*args_run).error();
    }
    table = parse_process_table(*stats, **args_run);
  }
  if (tools.executable) {
    // Where a path is found it replaces the listed name; otherwise `comm` stays as it was.
    // `app_of` relies on full paths here to recognise a bundle.
    for (auto& [pid, info] : table) {
      if (auto path = tools.executable(pid)) {
        info.comm = std::move(*path);
      }
    }
  }
  return table;
}

std::vector<uint32_t> ancestors(uint32_t pid, const ProcessTable& table) {
  std::vector<uint32_t> chain;
  uint32_t current = pid;
  // Parents are collected nearest first. The walk stops at a pid without a row, at parent 0 or 1,
  // at a repeated pid, or once 65 parents are held, so corrupt or looping links cannot keep it
  // running.
  while (true) {
    const auto found = table.find(current);
    if (found == table.end()) {
      break;
    }
    const uint32_t parent = found->second.ppid;
    // The starting pid is never part of its own chain, even in a loop.
    if (parent < 2 || parent == pid || chain.size() > 64 ||
        std::find(chain.begin(), chain.end(), parent) != chain.end()) {
      break;
    }
    // The parent is added before its own row is looked up, so the last entry may be missing from
    // the table.
    chain.push_back(parent);
    current = parent;
  }
  return chain;
}

}  // namespace zavd::servers
