// Feeds arbitrary bytes to codex's config.toml reader: it never throws; a
// value it gives is a quoted run of one line of the text; what follows a
// table header changes nothing; and a key's later line replaces its earlier
// one unless a table header came first.

#include "reader_checks.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/util.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using zav_import::codex::CodexConfig;
using zav_import::codex::parse_config;

std::string shown(const CodexConfig& config) {
  return "model " + config.model.value_or("(none)") + ", effort " +
         config.effort.value_or("(none)");
}

void check_value(std::string_view text, const std::optional<std::string>& value) {
  if (!value) {
    return;
  }
  zav_fuzz::check(value->find('\n') == std::string::npos, "a value runs past its line", *value);
  zav_fuzz::check(text.find("\"" + *value + "\"") != std::string_view::npos ||
                      text.find("'" + *value + "'") != std::string_view::npos,
                  "a value that is not quoted in the text", *value);
}

bool has_table_header(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    if (zav_import::util::trim_ascii(text.substr(pos, end - pos)).starts_with('[')) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zav_fuzz::guarded([&] {
    const CodexConfig config = parse_config(text);
    check_value(text, config.model);
    check_value(text, config.effort);

    const CodexConfig tabled = parse_config(text + "\n[profiles.x]\nmodel = \"below\"\n");
    zav_fuzz::check(tabled == config, "a key below a table header was taken", shown(tabled));

    CodexConfig expected = config;
    if (!has_table_header(text)) {
      expected.model = "later";
    }
    const CodexConfig replaced = parse_config(text + "\n model = 'later' \n");
    zav_fuzz::check(replaced == expected, "a later line did not replace the value",
                    shown(replaced));
  });
  return 0;
}
