/*
 * Names the fixed system path without checking that it exists.
 */
#include "platform/spotlight.hpp"

namespace platform {

std::optional<std::string> spotlight_program() { return std::string("/usr/bin/mdfind"); }

bool spotlight_from_path() { return false; }

}  // namespace platform
