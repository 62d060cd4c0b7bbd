#include "platform/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// A /proc file whole; none when it cannot be opened or read.
std::optional<std::string> read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  bool failed = false;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (failed) {
    return std::nullopt;
  }
  return text;
}

std::string proc_file(uint32_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

template <typename T>
std::optional<T> read_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// How ps escapes a text, in two passes. The first, its library's, walks the
// text by the lengths that lead bytes announce and makes each control
// character a "?"; from the first byte that cannot lead a sequence (or one
// whose sequence runs past the end) on, it makes every byte above 0x7F a "?"
// and every control a ".".
std::string escape_controls(std::string_view text) {
  const auto lead_length = [](unsigned char c) {
    if (c < 0x80) {
      return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      return 3;
    }
    return c >= 0xF0 && c <= 0xF4 ? 4 : -1;
  };
  std::string out(text);
  for (size_t at = 0; at < out.size();) {
    const auto c = static_cast<unsigned char>(out[at]);
    const int length = lead_length(c);
    if (length < 0 || at + static_cast<size_t>(length) > out.size()) {
      for (; at < out.size(); ++at) {
        const auto b = static_cast<unsigned char>(out[at]);
        if (b < 0x20 || b == 0x7F) {
          out[at] = '.';
        } else if (b >= 0x80) {
          out[at] = '?';
        }
      }
      break;
    }
    if (c < 0x20 || c == 0x7F) {
      out[at] = '?';
    }
    at += static_cast<size_t>(length);
  }
  return out;
}

// The length of the sequence the C library's UTF-8 decoder reads at `at`; 0
// when it reads none there (a stray byte, an overlong form, a surrogate, a
// cut sequence). Like it, this takes lead byte 0xF4 up to 0xF4 0xBF, past
// U+10FFFF.
size_t sequence_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// The code point of the sequence of `length` bytes at `at`.
wchar_t code_point(std::string_view text, size_t at, size_t length) {
  static constexpr unsigned char k_lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  auto value = static_cast<wchar_t>(static_cast<unsigned char>(text[at]) & k_lead_bits[length]);
  for (size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return value;
}

// Whether a character prints, by the C library's UTF-8 tables as ps asks
// them (the daemon's own locale is not set); where those are missing, every
// character but the controls does.
bool prints(wchar_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 != locale_t{}) {
    return ::iswprint_l(static_cast<wint_t>(c), utf8) != 0;
  }
  return c >= 0x20 && (c < 0x7F || c > 0x9F) && c <= 0x10FFFF;
}

// `text` as ps prints it in a UTF-8 locale: the first pass above, then a "?"
// for each character that does not print and for each byte the decoder
// reads no character at.
std::string printable(std::string_view text) {
  const std::string escaped = escape_controls(text);
  std::string out;
  out.reserve(escaped.size());
  for (size_t at = 0; at < escaped.size();) {
    const auto c = static_cast<unsigned char>(escaped[at]);
    const size_t length = c < 0x80 ? 1 : sequence_length(escaped, at);
    if (length == 0) {
      out += '?';
      ++at;
      continue;
    }
    if (prints(code_point(escaped, at, length))) {
      out.append(escaped, at, length);
    } else {
      out += '?';
    }
    at += length;
  }
  return out;
}

// The parts of /proc/<pid>/stat that a row needs.
struct Stat {
  std::string comm;
  char state = 0;
  uint32_t ppid = 0;
  uint64_t start_ticks = 0;
};

std::optional<Stat> read_stat(uint32_t pid) {
  const auto text = read_proc(proc_file(pid, "stat"));
  if (!text) {
    return std::nullopt;
  }
  // The task name may hold blanks and parentheses: it ends at the last ")".
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  Stat stat;
  stat.comm = text->substr(open + 1, close - open - 1);
  // The fields after the name, from the state (the third) on.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  constexpr size_t k_ppid = 1;
  constexpr size_t k_start = 19;
  if (fields.size() <= k_start || fields[0].size() != 1) {
    return std::nullopt;
  }
  stat.state = fields[0][0];
  const auto ppid = read_number<uint32_t>(fields[k_ppid]);
  const auto start = read_number<uint64_t>(fields[k_start]);
  if (!ppid || !start) {
    return std::nullopt;
  }
  stat.ppid = *ppid;
  stat.start_ticks = *start;
  return stat;
}

// Resident pages from /proc/<pid>/statm; 0 when unreadable. Not stat's rss
// field: that one is the kernel's cheap estimate, and ps (like
// /proc/<pid>/status) gives the exact count.
uint64_t resident_pages(uint32_t pid) {
  const auto text = read_proc(proc_file(pid, "statm"));
  if (!text) {
    return 0;
  }
  const size_t start = text->find(' ');
  const size_t end = start == std::string::npos ? start : text->find(' ', start + 1);
  if (end == std::string::npos) {
    return 0;
  }
  return read_number<uint64_t>(std::string_view(*text).substr(start + 1, end - start - 1))
      .value_or(0);
}

// The value of the "<name>:" line of /proc/<pid>/status, blanks removed.
std::optional<std::string_view> status_field(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t end = status.find('\n', at);
    const std::string_view line =
        status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      return value;
    }
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool proc_mounted() { return ::access("/proc/self/stat", R_OK) == 0; }

}  // namespace

std::optional<std::string> process_executable(uint32_t pid) {
  const std::string link = proc_file(pid, "exe");
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // A full buffer may be a cut path; comm is the better answer then.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    return std::nullopt;
  }
  std::string path(buffer, static_cast<size_t>(n));
  constexpr std::string_view k_deleted = " (deleted)";
  if (path.size() > k_deleted.size() && path.ends_with(k_deleted)) {
    path.resize(path.size() - k_deleted.size());
  }
  return path;
}

std::optional<bool> process_alive(uint32_t pid) {
  const auto status = read_proc(proc_file(pid, "status"));
  if (!status) {
    // A process that has gone leaves no folder (or, caught as it is
    // removed, one that no longer reads); only a missing /proc leaves it
    // to ps.
    const bool gone = errno == ENOENT || errno == ESRCH;
    return gone && proc_mounted() ? std::optional(false) : std::nullopt;
  }
  const auto state = status_field(*status, "State");
  const auto tgid = status_field(*status, "Tgid");
  if (!state || state->empty() || !tgid) {
    return std::nullopt;
  }
  const auto group = read_number<uint32_t>(*tgid);
  if (!group) {
    return std::nullopt;
  }
  // A thread's id reaches /proc too, but ps lists processes only.
  if (*group != pid) {
    return false;
  }
  return state->front() != 'Z';
}

std::optional<std::vector<ProcessRow>> list_processes() {
  const auto uptime_text = read_proc("/proc/uptime");
  DIR* proc = uptime_text ? ::opendir("/proc") : nullptr;
  if (proc == nullptr) {
    return std::nullopt;
  }
  // ps's elapsed time: seconds since boot now less those at the start,
  // counted in clock ticks, cut to whole seconds.
  const double uptime = std::strtod(uptime_text->c_str(), nullptr);
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page_kib = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  std::vector<ProcessRow> rows;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = read_number<uint32_t>(entry->d_name);
    if (!pid) {
      continue;
    }
    auto stat = read_stat(*pid);
    if (!stat) {
      continue;
    }
    ProcessRow row;
    row.pid = *pid;
    row.ppid = stat->ppid;
    const double started = static_cast<double>(stat->start_ticks) / ticks;
    row.elapsed = uptime >= started ? static_cast<uint64_t>(uptime - started) : 0;
    row.rss = resident_pages(*pid) * page_kib;
    std::string args = read_proc(proc_file(*pid, "cmdline")).value_or(std::string());
    while (!args.empty() && args.back() == '\0') {
      args.pop_back();
    }
    for (char& c : args) {
      if (c == '\0' || c == '\n') {
        c = ' ';
      }
    }
    if (args.empty()) {
      args = "[" + stat->comm + "]" + (stat->state == 'Z' ? " <defunct>" : "");
    }
    row.comm = printable(stat->comm);
    row.args = printable(args);
    rows.push_back(std::move(row));
  }
  ::closedir(proc);
  return rows;
}

std::vector<std::string> lsof_programs() { return {"/usr/sbin/lsof", "/usr/bin/lsof"}; }

}  // namespace platform
