#pragma once
// Small helpers every importer, driver and catalogue shares for turning other
// programs' texts into what the daemon stores and shows.

#include <string>
#include <string_view>

namespace zav_import::util {

// A text longer than `max` characters (Unicode scalar values) becomes its
// first max - 1 characters followed by "…"; a shorter one comes back as is.
std::string truncate(std::string_view text, size_t max);

}  // namespace zav_import::util
