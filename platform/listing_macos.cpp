#include "platform/listing.hpp"

namespace platform {

// ps's comm is the executable's path here.
std::optional<std::string> process_executable(uint32_t) { return std::nullopt; }

std::vector<std::string> lsof_programs() { return {"/usr/sbin/lsof"}; }

}  // namespace platform
