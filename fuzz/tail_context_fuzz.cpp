// Feeds arbitrary bytes, as the end of a session file, to the context-usage
// search, which reads the file backwards in blocks and its last 4 MiB first,
// and holds it to the plain reading: split the whole file at every "\n" and
// take the last line that holds the marker, parses and fits the rule.
//
// The input's first byte picks the rule and where the text lies in the file
// (see `laid_out`); the next two a cut in the text.

#include "protocol/json_reader.hpp"
#include "reader_checks.hpp"
#include "zav_import/context_usage.hpp"
#include "zav_import/util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = zav_protocol::json;
namespace util = zav_import::util;
using util::ContextUsage;

constexpr size_t k_block = 256 * 1024;

struct Rule {
  std::string_view marker;
  util::LineRule rule;
};

const Rule& rule(uint8_t control) {
  static const Rule k_rules[] = {
      {util::k_usage_marker, util::pi_line_usage},
      {util::k_token_count_marker, util::codex_line_usage},
      {util::k_usage_marker,
       [](const json::Value& line) { return util::claude_line_usage(line, false); }},
      {util::k_usage_marker,
       [](const json::Value& line) { return util::claude_line_usage(line, true); }},
  };
  return k_rules[control % 4];
}

std::optional<ContextUsage> plain_search(std::string_view file, const Rule& r) {
  size_t end = file.size();
  while (true) {
    const size_t newline = end == 0 ? std::string_view::npos : file.rfind('\n', end - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = file.substr(start, end - start);
    if (line.find(r.marker) != std::string_view::npos) {
      if (auto value = json::parse(util::trim_ascii(line)); value.ok()) {
        if (auto usage = r.rule(*value)) {
          return usage;
        }
      }
    }
    if (newline == std::string_view::npos) {
      return std::nullopt;
    }
    end = newline;
  }
}

// The scratch file, made once; removed when the process ends.
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* shm = "/dev/shm";
    std::string pattern =
        std::string(::access(shm, W_OK) == 0 ? shm : "/tmp") + "/zavd-tail-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    zav_fuzz::check(fd >= 0, "no scratch file", pattern);
    ::close(fd);
    static const std::string removed = pattern;
    std::atexit([] { ::unlink(removed.c_str()); });
    return pattern;
  }();
  return path;
}

void write_scratch(std::string_view content) {
  const int fd = ::open(scratch_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  zav_fuzz::check(fd >= 0, "cannot write the scratch file", scratch_path());
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    zav_fuzz::check(n > 0, "cannot write the scratch file", scratch_path());
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The file for `text`. Most inputs are the file as they are. Others get a
// filler line after them, one long line that no rule fits: a 256 KiB block
// boundary then falls at the cut, or the file passes 4 MiB with the start of
// the tail at the cut. Such files take a tenth of a second to search, so
// only one input in 32 makes one.
std::string laid_out(uint8_t control, size_t cut, std::string_view text) {
  std::string file(text);
  size_t size = 0;
  switch (control / 4) {
    case 62:
      size = cut + k_block;
      break;
    case 63:
      size = cut + util::k_context_tail;
      break;
    default:
      return file;
  }
  if (size <= file.size()) {  // an input longer than a block
    return file;
  }
  file += '\n';
  file.append(size - file.size(), 'x');
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t cut = (size_t{data[1]} << 8 | data[2]) % (text.size() + 1);
  zav_fuzz::guarded([&] {
    const std::string file = laid_out(control, cut, text);
    write_scratch(file);
    const Rule& r = rule(control);
    auto found = util::tail_context(scratch_path(), r.marker, r.rule);
    zav_fuzz::check(found.ok(), "the search failed on a plain file",
                    found.ok() ? "" : found.error().message());
    const std::optional<ContextUsage> expected = plain_search(file, r);
    zav_fuzz::check(*found == expected, "the search found another line than the plain reading",
                    expected ? json::to_compact(expected->to_value()) : "none");
  });
  return 0;
}
