// Feeds arbitrary bytes, as the lines of a rollout file, to codex's rollout
// converter: it never throws, only appends, and what the whole text gives
// keeps the converters' promises (see reader_checks.hpp). The same bytes as
// a file go to the head reader of the rollout walk, which must not throw.

#include "reader_checks.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/line_parser.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zav_protocol::live::TranscriptItem;

// The head reader opens a path: the bytes go to a file in memory, rewritten
// for each input.
int head_file() {
  static const int fd = ::memfd_create("rollout", MFD_CLOEXEC);
  return fd;
}

// One per process, as the importer keeps one per thread: its buffers carry
// over from input to input.
zav_import::util::LineParser& parser() {
  static zav_import::util::LineParser instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    const TranscriptItem before{TranscriptItem::System{"before"}, 1};
    std::vector<TranscriptItem> items{before};
    std::optional<std::string> model;
    size_t pos = 0;
    while (pos <= text.size()) {
      const size_t end = std::min(text.find('\n', pos), text.size());
      const std::string_view line = text.substr(pos, end - pos);
      zav_import::codex::rollout_line_items(parser(), line, model, items);
      pos = end + 1;
    }
    zav_fuzz::check(items.front() == before, "an item given before was changed");
    items.erase(items.begin());
    zav_fuzz::check_items(items, size);

    const int fd = head_file();
    if (fd >= 0 && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == ssize_t(size)) {
      const auto head = zav_import::codex::read_rollout_head("/proc/self/fd/" + std::to_string(fd));
      zav_fuzz::check(head.ok(), "a readable rollout file failed");
      if (head.ok() && head->has_value() && (*head)->first_user_message) {
        zav_fuzz::check(!(*head)->first_user_message->empty(), "an empty first message");
      }
    }
  });
  return 0;
}
