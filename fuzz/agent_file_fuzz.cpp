// Feeds arbitrary bytes to the reader of claude's agent definition files (a
// YAML front matter, then the body): it never throws or crashes, whatever
// the YAML library makes of the front matter; the body it gives is the
// text's tail; the front matter's texts are no longer than the text; and
// more leading byte-order marks change nothing.

#include "reader_checks.hpp"
#include "zav_import/claude.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using zav_import::claude::AgentFile;

void check_text(std::string_view text, const std::optional<std::string>& value) {
  zav_fuzz::check(!value || value->size() <= text.size(),
                  "a front matter text longer than the file", value.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    const std::optional<AgentFile> file = zav_import::claude::split_agent_file(text);
    if (file) {
      zav_fuzz::check(text.ends_with(file->body) && file->body.size() < text.size(),
                      "the body is not the text's tail", file->body);
      check_text(text, file->frontmatter.name);
      check_text(text, file->frontmatter.description);
      check_text(text, file->frontmatter.model);
    }
    const std::optional<AgentFile> marked =
        zav_import::claude::split_agent_file("\xEF\xBB\xBF" + std::string(text));
    zav_fuzz::check(marked == file, "a byte-order mark changes the reading");
  });
  return 0;
}
