// How fast the importers read session files, against Python's json module.
//
// Writes about 100 MB of session-like JSON lines to a file, then reads the
// file three ways, three times each (median reported):
//   - the importers' way: our line reader (256 KiB buffer) and typed reads of
//     the keys a claude scan names, built on simdjson's on-demand parser;
//   - the same typed reads with the protocol's own JSON reader;
//   - Python 3: json.loads of every line, as a scan in Python would.
// Prints MB/s and the ratio to Python, and fails when the importers' way is
// not at least 5 times as fast.
//
//   build/bench/bin/session_read_bench [file]

#include "protocol/json_reader.hpp"
#include "session_lines.hpp"
#include "zav_import/files.hpp"
#include "zav_import/line_parser.hpp"
#include "zav_import/util.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A minimum: write_file stops after the line that reaches it, so the file ends on a complete
// record and is slightly larger.
constexpr size_t k_file_bytes = 100'000'000;
constexpr double k_required_ratio = 5.0;

// What a scan takes from the lines, summed so both readers can be checked
// against each other and nothing is optimised away.
struct Tally {
  uint64_t lines = 0;
  // Such a line is also counted in `lines` but adds to none of the fields below.
  uint64_t unparseable = 0;
  uint64_t assistant = 0;
  uint64_t user = 0;
  uint64_t sidechain = 0;
  uint64_t with_model = 0;
  uint64_t text_bytes = 0;  // of cwd, timestamp and model
  friend bool operator==(const Tally&, const Tally&) = default;
};

// The keys a claude scan record names, as bits for the repeated-key check.
enum Key : unsigned {
  k_type = 1,
  k_sidechain = 2,
  k_cwd = 4,
  k_timestamp = 8,
  k_ai_title = 16,
  k_summary = 32,
  k_message = 64
};

// Unknown keys get 0, which never matches a bit in `seen`, so they may repeat and are skipped.
// aiTitle and summary do have bits, so repeating one refuses the line although their values go
// unused.
Key key_bit(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Key>, 7> k_keys = {{
      {"type", k_type},
      {"isSidechain", k_sidechain},
      {"cwd", k_cwd},
      {"timestamp", k_timestamp},
      {"aiTitle", k_ai_title},
      {"summary", k_summary},
      {"message", k_message},
  }};
  for (const auto& [name, bit] : k_keys) {
    if (name == key) {
      return bit;
    }
  }
  return Key(0);
}

void count(Tally& tally, std::string_view type, bool sidechain, std::string_view cwd,
           std::string_view timestamp, std::string_view model) {
  tally.assistant += type == "assistant" ? 1 : 0;
  tally.user += type == "user" ? 1 : 0;
  tally.sidechain += sidechain ? 1 : 0;
  tally.with_model += model.empty() ? 0 : 1;
  tally.text_bytes += cwd.size() + timestamp.size() + model.size();
}

// ---- The importers' way: simdjson on-demand ----

Tally read_simdjson(const std::string& path) {
  using zav_import::util::JsonField;
  Tally tally;
  auto reader = zav_import::util::LineReader::open(path);
  if (!reader.ok()) {
    std::fprintf(stderr, "%s\n", reader.error().one_line().c_str());
    std::exit(2);
  }
  zav_import::util::LineParser parser;
  std::string_view line;
  while (*reader->next(line)) {
    line = zav_import::util::trim_ascii(line);
    if (line.empty()) {
      continue;
    }
    ++tally.lines;
    unsigned seen = 0;
    // Views rather than the owned strings read_ours uses; count takes their sizes before the next
    // line is fetched, and nothing keeps them beyond that.
    std::string_view type, cwd, timestamp, model;
    bool sidechain = false;
    // A value of another kind is no error: a null cwd leaves `out` empty and the line still
    // counts. Only a failure to read the kind or the string refuses it.
    const auto text_or_skip = [](JsonField& field, std::string_view& out) {
      JsonField::Kind kind;
      if (!field.kind(kind)) {
        return false;
      }
      return kind != JsonField::Kind::string || field.get_string(out);
    };
    const bool ok = parser.read_object(line, [&](std::string_view key, JsonField& field) {
      const Key bit = key_bit(key);
      // With `type` given twice, `seen` already holds 1 when the second arrives, so 1 & 1 is not 0
      // and the line is refused.
      if ((seen & bit) != 0) {
        return false;
      }
      seen |= bit;
      switch (bit) {
        case k_type:
          // Unlike cwd and timestamp, type gets no look at its kind first, so a failed string read
          // makes the whole line unparseable.
          return field.get_string(type);
        case k_sidechain: {
          JsonField::Kind kind;
          return field.kind(kind) &&
                 (kind != JsonField::Kind::boolean || field.get_bool(sidechain));
        }
        case k_cwd:
          return text_or_skip(field, cwd);
        case k_timestamp:
          return text_or_skip(field, timestamp);
        case k_message: {
          JsonField::Kind kind;
          if (!field.kind(kind) ||
              (kind != JsonField::Kind::object && kind != JsonField::Kind::null)) {
            return false;
          }
          if (kind == JsonField::Kind::null) {
            return true;
          }
          // Repeats of model are tracked per message, since model has no Key bit; a top-level
          // model is just another skipped key.
          bool model_seen = false;
          return field.members([&](std::string_view inner, JsonField& value) {
            if (inner != "model") {
              return true;
            }
            if (model_seen) {
              return false;
            }
            model_seen = true;
            return text_or_skip(value, model);
          });
        }
        default:
          return true;  // aiTitle and summary are absent here; others are skipped
      }
    });
    if (!ok) {
      ++tally.unparseable;
      continue;
    }
    count(tally, type, sidechain, cwd, timestamp, model);
  }
  return tally;
}

// ---- The same with the protocol's reader ----

Tally read_ours(const std::string& path) {
  namespace json = zav_protocol::json;
  // Applies the same acceptance rules as read_simdjson. A rule changed in one has to change in the
  // other, or their tallies can differ and main stops with 2.
  Tally tally;
  auto reader = zav_import::util::LineReader::open(path);
  if (!reader.ok()) {
    std::exit(2);
  }
  std::string_view line;
  std::string key;
  while (*reader->next(line)) {
    line = zav_import::util::trim_ascii(line);
    if (line.empty()) {
      continue;
    }
    ++tally.lines;
    json::Reader r(line);
    unsigned seen = 0;
    std::string type, cwd, timestamp, model;
    bool sidechain = false;
    const auto text_or_skip = [&r](std::string& out) {
      auto next = r.peek();
      if (!next.ok()) {
        return false;
      }
      if (*next != json::Reader::Next::string) {
        // Reading here is sequential, so an unwanted value has to be consumed before next_key is
        // asked for the following key.
        return r.skip().ok();
      }
      auto text = r.string("a string");
      if (!text.ok()) {
        return false;
      }
      out = std::move(*text);
      return true;
    };
    const auto record = [&]() {
      auto next = r.peek();
      if (!next.ok() || *next != json::Reader::Next::object || !r.begin_object().ok()) {
        return false;
      }
      while (true) {
        auto more = r.next_key(key);
        if (!more.ok()) {
          return false;
        }
        // Running out of keys is not enough to accept the line; finish has the last word.
        if (!*more) {
          return r.finish().ok();
        }
        const Key bit = key_bit(key);
        if ((seen & bit) != 0) {
          return false;
        }
        seen |= bit;
        bool ok = true;
        switch (bit) {
          case k_type: {
            auto text = r.string("a string");
            ok = text.ok();
            if (ok) {
              type = std::move(*text);
            }
            break;
          }
          case k_sidechain: {
            auto value = r.peek();
            if (value.ok() && *value == json::Reader::Next::boolean) {
              auto v = r.value();
              ok = v.ok();
              sidechain = ok && v->get<bool>();
            } else {
              ok = value.ok() && r.skip().ok();
            }
            break;
          }
          case k_cwd:
            ok = text_or_skip(cwd);
            break;
          case k_timestamp:
            ok = text_or_skip(timestamp);
            break;
          case k_message: {
            auto value = r.peek();
            if (!value.ok() ||
                (*value != json::Reader::Next::object && *value != json::Reader::Next::null)) {
              return false;
            }
            if (*value == json::Reader::Next::null) {
              ok = r.skip().ok();
              break;
            }
            ok = r.begin_object().ok();
            bool model_seen = false;
            std::string inner;
            // A failed read clears `ok`, ends this loop and is caught by the check after the
            // switch. The end of the message breaks out with `ok` still true, while the returns
            // leave `record` itself.
            while (ok) {
              auto more_inner = r.next_key(inner);
              if (!more_inner.ok()) {
                return false;
              }
              if (!*more_inner) {
                break;
              }
              if (inner != "model") {
                ok = r.skip().ok();
                continue;
              }
              if (model_seen) {
                return false;
              }
              model_seen = true;
              ok = text_or_skip(model);
            }
            break;
          }
          default:
            ok = r.skip().ok();
        }
        if (!ok) {
          return false;
        }
      }
    };
    if (!record()) {
      ++tally.unparseable;
      continue;
    }
    count(tally, type, sidechain, cwd, timestamp, model);
  }
  return tally;
}

// ---- Python ----

double run_python(const std::string& path) {
  // The clock starts after the imports and inside the script, so interpreter start-up is not
  // charged to Python, while opening the file is. Blank lines are skipped as in the two readers.
  const std::string script =
      "import json, sys, time\n"
      "t = time.perf_counter()\n"
      "n = 0\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    for line in f:\n"
      "        line = line.strip()\n"
      "        if line:\n"
      "            json.loads(line)\n"
      "            n += 1\n"
      "print(time.perf_counter() - t)\n";
  // The shell expands the script from an environment variable, so its quotes and newlines need no
  // escaping. The variable has to be set before popen, whose child inherits it.
  const std::string command = "python3 -c \"$ZAV_BENCH_SCRIPT\" '" + path + "'";
  ::setenv("ZAV_BENCH_SCRIPT", script.c_str(), 1);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "cannot run python3\n");
    std::exit(2);
  }
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, pipe) != nullptr;
  // pclose comes first in the condition so that the child is waited for even when no line was
  // read.
  if (::pclose(pipe) != 0 || !got) {
    std::fprintf(stderr, "python3 failed\n");
    std::exit(2);
  }
  return std::strtod(buf, nullptr);
}

// ---- Harness ----

uint64_t write_file(const std::string& path) {
  bench::Random rng(7);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t bytes = 0;
  for (size_t n = 0; bytes < k_file_bytes; ++n) {
    const std::string line = bench::session_record(rng, n).dump(-1, ' ', rng.one_in(8)) + "\n";
    out << line;
    bytes += line.size();
  }
  out.close();
  // Checked after close, because buffered data may only fail to reach the disk then.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
  return bytes;
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median3(std::array<double, 3> times) {
  std::sort(times.begin(), times.end());
  return times[1];
}

}  // namespace

int main(int argc, char** argv) {
  // The named file is overwritten and, after the timing, removed, so it must not be one worth
  // keeping.
  const std::string path = argc > 1 ? argv[1] : "session-lines.jsonl";
  const uint64_t bytes = write_file(path);
  const double mb = static_cast<double>(bytes) / 1e6;

  Tally fast, ours;
  std::array<double, 3> fast_times{}, ours_times{}, python_times{};
  // The three readers take turns within each round, so a slow spell on the machine is less likely
  // to fall on one of them alone.
  for (size_t i = 0; i < 3; ++i) {
    fast_times[i] = seconds_of([&] { fast = read_simdjson(path); });
    ours_times[i] = seconds_of([&] { ours = read_ours(path); });
    python_times[i] = run_python(path);
  }
  std::remove(path.c_str());
  // Checked before any figure is printed, using the tallies of the last round. Agreement alone
  // would not do, as both readers could refuse the same lines; the generated file must have none
  // refused.
  if (!(fast == ours) || fast.unparseable != 0) {
    std::fprintf(stderr, "the two readers disagree\n");
    return 2;
  }
  const double t_fast = median3(fast_times);
  const double t_ours = median3(ours_times);
  const double t_python = median3(python_times);
  std::printf("session-like JSON lines: %.1f MB, %llu lines; simdjson %s, on-demand built for %s\n",
              mb, static_cast<unsigned long long>(fast.lines),
              simdjson::get_active_implementation()->name().c_str(),
              simdjson::builtin_implementation()->name().c_str());
  std::printf("%-44s %8s %10s %8s\n", "reader (median of 3)", "seconds", "MB/s", "ratio");
  std::printf("%-44s %8.3f %10.0f %7.1fx\n", "simdjson on-demand, typed (the importers)", t_fast,
              mb / t_fast, t_python / t_fast);
  std::printf("%-44s %8.3f %10.0f %7.1fx\n", "protocol JSON reader, typed", t_ours, mb / t_ours,
              t_python / t_ours);
  std::printf("%-44s %8.3f %10.0f %7.1fx\n", "Python 3 json.loads per line", t_python,
              mb / t_python, 1.0);
  // All three read the same bytes, so the ratio of times is the ratio of speeds: 1.2 s against 0.2
  // s is 6 and passes, 0.9 s against 0.2 s is 4.5 and exits with 1. Status 2 is kept for runs that
  // gave no valid measurement.
  if (t_python / t_fast < k_required_ratio) {
    std::printf("FAIL: the importers' reading is under %.0fx Python's\n", k_required_ratio);
    return 1;
  }
  return 0;
}
