#include "platform/browser.hpp"

namespace platform {

// The freedesktop opener, wherever the distribution put it.
std::string_view url_opener() { return "xdg-open"; }

}  // namespace platform
