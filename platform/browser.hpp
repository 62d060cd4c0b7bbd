#pragma once
// Opening a web address in the owner's browser; each system has its own
// program for it.

#include <string_view>

namespace platform {

// The program that opens the address given as its only argument: an absolute
// path, or a bare name to look up on the search path.
std::string_view url_opener();

}  // namespace platform
