/*
 * Turns an event into one line of text and writes it to a descriptor when the current filter lets
 * it through. write stamps the time, takes a snapshot of the settings, asks the filter, has
 * format_line build the line in memory and passes it to write_all. install publishes filter and
 * colours together as one immutable object, while the descriptor is a separate atomic. install,
 * enabled and write swallow exceptions; parsing and formatting can still throw to a direct caller.
 */
#include "zav_core/log.hpp"

#include "zav_core/utf8.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace zav_core::log {
namespace {

constexpr std::string_view k_dim = "\x1b[2m";
constexpr std::string_view k_italic = "\x1b[3m";
constexpr std::string_view k_reset = "\x1b[0m";

struct LevelStyle {
  std::string_view word;
  std::string_view colour;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::trace:
      return {"TRACE", "\x1b[35m"};
    case Level::debug:
      return {"DEBUG", "\x1b[34m"};
    case Level::info:
      return {"INFO", "\x1b[32m"};
    case Level::warn:
      return {"WARN", "\x1b[33m"};
    case Level::error:
      return {"ERROR", "\x1b[31m"};
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return {"?", ""};
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// ASCII only on purpose: the C library's isalnum follows the locale.
bool is_target(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Folds only `text`, so `lower` must already be lower-case: "Info" matches "info", but nothing
// containing a capital can match a capital in `lower`.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lower[i]) {
      return false;
    }
  }
  return true;
}

// "zavd" covers "zavd" and "zavd::server" but not "zavdx".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) {
    return false;
  }
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's days-to-civil algorithm; pure arithmetic, so no gmtime and
// no time_t range limits.
Civil civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of its counted year. For 1970-01-01
  // the input 0 becomes 719468: era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // shifted_month 10, which gives day 1, month 1 and year 369 + 1600 + 1.
  days += 719468;
  // Integer division rounds toward zero, so negative days are lowered first to round down. A
  // shifted day of -1 gives era -1 and day_of_era 146096, which keeps the unsigned cast below in
  // range.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  // Takes the leap days out before dividing by 365; otherwise the last days of a long era would
  // count as an extra year.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. Five months from March to July hold 153 days, and the same
  // pattern repeats from August.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close a counted year that began the March before, so they belong to the
  // next calendar year.
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_time(std::string& line, std::chrono::system_clock::time_point time) {
  using std::chrono::duration;
  using std::chrono::floor;
  using std::chrono::microseconds;
  using Days = duration<std::int64_t, std::ratio<86400>>;

  // floor, not duration_cast: a time just before the epoch is still in 1969.
  const auto since_epoch = floor<microseconds>(time.time_since_epoch());
  // Rounding down again keeps micros_in_day from 0 to 86399999999. One microsecond before the
  // epoch is day -1 with the largest value, printed as 1969-12-31T23:59:59.999999Z.
  const auto days = floor<Days>(since_epoch);
  const std::int64_t micros_in_day = (since_epoch - days).count();
  const Civil date = civil_from_days(days.count());
  const std::int64_t seconds_in_day = micros_in_day / 1'000'000;
  // For example, 33247 seconds into the day give 33247 / 3600 = 9, 554 % 60 = 14 and 33247 % 60 =
  // 7, printed as 09:14:07.
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year,
                 date.month, date.day, seconds_in_day / 3600, seconds_in_day / 60 % 60,
                 seconds_in_day % 60, micros_in_day % 1'000'000);
}

// Continues after a short write or a signal, and gives up the rest of the line on other errors, as
// a logger has nowhere to report them.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (written == 0) {
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Not changed once published; a new configuration is a new object, so a reader needs no lock while
// using it.
struct Settings {
  Filter filter;
  Colours colours = Colours::off;
};

// Settings are swapped whole behind a shared_ptr so a writer holds the mutex
// only to copy the pointer, never while formatting or writing.
struct Writer {
  // Guards the settings pointer only; fd is read and exchanged without it.
  std::mutex mutex;
  std::shared_ptr<const Settings> settings = std::make_shared<const Settings>();
  std::atomic<int> fd{STDERR_FILENO};
};

// Never destroyed, so logging from other static destructors stays safe.
Writer& writer() {
  static Writer* const instance = new Writer();
  return *instance;
}

// The returned pointer keeps its settings alive even if install replaces them while the caller is
// still formatting.
std::shared_ptr<const Settings> current_settings() {
  Writer& w = writer();
  const std::lock_guard lock(w.mutex);
  return w.settings;
}

}  // namespace

std::string Field::number_text(long long number) { return fmt::to_string(number); }
std::string Field::number_text(unsigned long long number) { return fmt::to_string(number); }
std::string Field::number_text(double number) { return fmt::to_string(number); }

// Each piece is tried as a level word before it is tried as a target, so a bare "debug" sets the
// default and cannot name a module. "warn,zavd=debug,zavd::server" gives default warn, zavd at
// debug and zavd::server at trace.
std::optional<Filter> Filter::parse(std::string_view directives) {
  const auto parse_floor = [](std::string_view word) -> std::optional<Floor> {
    constexpr std::pair<std::string_view, Floor> k_words[] = {
        {"trace", Floor::trace}, {"debug", Floor::debug}, {"info", Floor::info},
        {"warn", Floor::warn},   {"error", Floor::error}, {"off", Floor::off},
    };
    for (const auto& [name, floor] : k_words) {
      if (equals_ascii_lower(word, name)) {
        return floor;
      }
    }
    return std::nullopt;
  };

  Filter filter;
  std::size_t start = 0;
  // With no comma left, start ends up one past the size and stops the loop. The `<=` admits an
  // empty last piece, which is skipped as blank.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) {
      comma = directives.size();
    }
    const std::string_view directive = trim_blanks(directives.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) {
      continue;
    }

    // Splits at the first "=", so a second one lands in the level word and fails. Blanks beside
    // the "=" are not trimmed, so "zavd = info" is refused as well.
    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (const auto floor = parse_floor(directive)) {
        filter.m_default = *floor;
      } else if (is_target(directive)) {
        filter.m_targets.push_back({std::string(directive), Floor::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = directive.substr(0, equals);
    const auto floor = parse_floor(directive.substr(equals + 1));
    if (!is_target(target) || !floor) {
      return std::nullopt;
    }
    // Repeated targets are all kept in the order given; enabled() settles which one counts.
    filter.m_targets.push_back({std::string(target), *floor});
  }
  return filter;
}

Filter Filter::from_env(const char* zav_log) {
  if (zav_log == nullptr) {
    return Filter();
  }
  // Every valid directive is ASCII, so a value that is not UTF-8 fails here too.
  return parse(zav_log).value_or(Filter());
}

// With "zavd=warn,zavd::server=debug", an info event from zavd::server::http follows the longer
// target and passes, while one from zavd::store follows zavd and is held back.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& directive : m_targets) {
    // `>=` so that of two equal targets the later one wins, like bare levels.
    if (target_matches(directive.target, target) &&
        (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  const Floor floor = best != nullptr ? best->floor : m_default;
  // Floor lists the levels in the same order, with `off` above them all.
  return static_cast<Floor>(level) >= floor;
}

Colours colours_from_env(const char* no_color) {
  // The null test has to come before the dereference. Any valid non-empty text turns colours off,
  // "0" included.
  if (no_color == nullptr || *no_color == '\0' || !utf8::valid(no_color)) {
    return Colours::on;
  }
  return Colours::off;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, Colours colours) {
  const bool coloured = colours == Colours::on;
  std::string line;
  std::size_t fields_size = 0;
  for (const Field& field : fields) {
    // A field adds at most 18 bytes to its name and value: a blank, "=" and four escapes of four
    // bytes. The reservation is only a hint, and the string grows if it falls short.
    fields_size += field.name.size() + field.value.size() + 24;
  }
  line.reserve(96 + target.size() + message.size() + fields_size);

  if (coloured) {
    line += k_dim;
  }
  append_time(line, time);
  if (coloured) {
    line += k_reset;
  }
  line += ' ';

  const LevelStyle style = style_of(level);
  // Right-aligns the word: INFO gets one blank, ERROR none. The min stops the unsigned subtraction
  // from wrapping if a word were longer than five.
  line.append(5 - std::min<std::size_t>(style.word.size(), 5), ' ');
  if (coloured) {
    line += style.colour;
  }
  line += style.word;
  if (coloured) {
    line += k_reset;
  }
  line += ' ';

  if (coloured) {
    line += k_dim;
  }
  line += target;
  line += ':';
  if (coloured) {
    line += k_reset;
  }
  line += ' ';
  line += message;

  for (const Field& field : fields) {
    line += ' ';
    if (coloured) {
      line += k_italic;
      line += field.name;
      // Ends the italics before dim begins, as the two styles would otherwise add up on the "=".
      line += k_reset;
      line += k_dim;
      line += '=';
      line += k_reset;
    } else {
      line += field.name;
      line += '=';
    }
    line += field.value;
  }
  line += '\n';
  return line;
}

void install(Filter filter, Colours colours) noexcept {
  try {
    // Built before the lock is taken, so a failed allocation leaves the current settings in place
    // and writers do not wait for it.
    auto settings = std::make_shared<const Settings>(Settings{std::move(filter), colours});
    Writer& w = writer();
    const std::lock_guard lock(w.mutex);
    w.settings = std::move(settings);
  } catch (...) {
    // Out of memory: keep the settings we had rather than take the process down.
  }
}

bool enabled(Level level, std::string_view target) noexcept {
  try {
    // This snapshot is separate from the one write() takes, so an install between the two calls
    // can change the answer.
    return current_settings()->filter.enabled(level, target);
  } catch (...) {
    return false;
  }
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept {
  // Logging sits between a failing call and the caller's Error::last_os().
  const int saved_errno = errno;
  try {
    // Taken before the settings lock, so waiting for the mutex does not shift the stamp.
    const auto now = std::chrono::system_clock::now();
    const std::shared_ptr<const Settings> settings = current_settings();
    if (settings->filter.enabled(level, target)) {
      const std::string line = format_line(
          now, level, target, message, std::span(fields.begin(), fields.size()), settings->colours);
      // The mutex is already released here, so a slow descriptor does not block install or other
      // writers on it.
      write_all(writer().fd.load(std::memory_order_relaxed), line);
    }
  } catch (...) {
    // A line we cannot build is dropped; logging must not fail the caller.
  }
  errno = saved_errno;
}

// A writer that loaded the old descriptor just before the exchange can still write to it
// afterwards, so it must stay open until such calls have returned.
int set_output_fd(int fd) noexcept { return writer().fd.exchange(fd); }

}  // namespace zav_core::log
