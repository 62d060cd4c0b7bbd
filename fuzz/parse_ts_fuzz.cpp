// Feeds arbitrary bytes to the RFC 3339 time reader that every importer uses
// on other programs' timestamps: it never throws; a time it reads agrees with
// the C library's calendar (timegm over the same fields, offset and
// milliseconds); and that time written back in UTC reads as itself.

#include "reader_checks.hpp"
#include "zav_import/util.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int64_t k_day_ms = 86'400'000;

// Floor division, so times before the epoch land in their own second.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

unsigned number(std::string_view text, size_t at, size_t n) {
  unsigned out = 0;
  for (size_t i = at; i < at + n; ++i) {
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return out;
}

// The time of a text the reader accepted, from its fields by timegm.
int64_t by_timegm(std::string_view text) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(number(text, 0, 4)) - 1900;
  tm.tm_mon = static_cast<int>(number(text, 5, 2)) - 1;
  tm.tm_mday = static_cast<int>(number(text, 8, 2));
  tm.tm_hour = static_cast<int>(number(text, 11, 2));
  tm.tm_min = static_cast<int>(number(text, 14, 2));
  tm.tm_sec = static_cast<int>(number(text, 17, 2));  // 60 rolls into the next minute
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    int64_t scale = 100;
    while (text[pos] >= '0' && text[pos] <= '9') {
      ms += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  if (text[pos] == '+' || text[pos] == '-') {
    const int64_t offset = (number(text, pos + 1, 2) * 60 + number(text, pos + 4, 2)) * 60'000;
    ms += text[pos] == '+' ? -offset : offset;
  }
  return ms;
}

// The time as "YYYY-MM-DDTHH:MM:SS.mmmZ"; none outside four-digit years.
std::optional<std::string> in_utc(int64_t ms) {
  const auto seconds = static_cast<time_t>(floor_div(ms, 1000));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return std::nullopt;
  }
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms - floor_div(ms, 1000) * 1000));
  return std::string(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    const std::optional<int64_t> ms = zav_import::util::parse_ts(text);
    if (!ms) {
      return;
    }
    zav_fuzz::check(*ms == by_timegm(text), "a time unlike timegm's", std::to_string(*ms));
    // Years 0000 to 9999, moved by at most a day's offset.
    const int64_t first = by_timegm("0000-01-01T00:00:00Z") - k_day_ms;
    const int64_t last = by_timegm("9999-12-31T23:59:59Z") + 2 * k_day_ms;
    zav_fuzz::check(*ms >= first && *ms <= last, "a time outside four-digit years",
                    std::to_string(*ms));
    if (const std::optional<std::string> utc = in_utc(*ms)) {
      zav_fuzz::check(zav_import::util::parse_ts(*utc) == ms, "the time in UTC reads differently",
                      *utc);
    }
  });
  return 0;
}
