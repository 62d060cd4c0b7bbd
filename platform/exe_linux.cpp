#include "platform/exe.hpp"

#include <unistd.h>

#include <vector>

namespace platform {

std::optional<std::string> executable_path() {
  // readlink does not say whether it truncated, so grow until the answer fits.
  std::vector<char> buffer(1024);
  while (buffer.size() <= 65536) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

}  // namespace platform
