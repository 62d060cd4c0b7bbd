// Apart from driver.cpp so that the coroutine-free codex message handling
// (the `zavd_codex` library, which the fuzzer builds) can use it.
#include "zavd/drivers/driver.hpp"

#include <fmt/format.h>

namespace zavd::drivers {

std::string format_tokens(uint64_t count) {
  if (count < 1'000) {
    return std::to_string(count);
  }
  if (count < 1'000'000) {
    return fmt::format("{}k", (count + 500) / 1'000);
  }
  // fmt rounds the double's exact value, ties to even, as the text asks.
  std::string text = fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000.0);
  if (text.ends_with(".0M")) {
    text.erase(text.size() - 3, 2);
  }
  return text;
}

}  // namespace zavd::drivers
