#pragma once
// Where the running program lives; each system has its own way to ask.

#include <optional>
#include <string>

namespace platform {

// The absolute path of the running executable, or none when the system will
// not say.
std::optional<std::string> executable_path();

}  // namespace platform
