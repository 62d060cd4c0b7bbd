#include "platform/spotlight.hpp"

namespace platform {

std::optional<std::string> spotlight_program() { return std::string("/usr/bin/mdfind"); }

}  // namespace platform
