#include "platform/exe.hpp"

#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

namespace platform {

std::optional<std::string> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // only reports the size it needs
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

}  // namespace platform
