#include "platform/listing.hpp"

namespace platform {

// ps's comm is the executable's path here.
std::optional<std::string> process_executable(uint32_t) { return std::nullopt; }

// Without /proc, `ps` answers.
std::optional<bool> process_alive(uint32_t) { return std::nullopt; }

std::optional<std::vector<ProcessRow>> list_processes() { return std::nullopt; }

std::vector<std::string> lsof_programs() { return {"/usr/sbin/lsof"}; }

}  // namespace platform
