/*
 * Names the system's opener by absolute path, so nothing is looked up.
 */
#include "platform/browser.hpp"

namespace platform {

std::string_view url_opener() { return "/usr/bin/open"; }

}  // namespace platform
