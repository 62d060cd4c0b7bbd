#include "zav_import/util.hpp"

#include "zav_core/utf8.hpp"

namespace zav_import::util {

std::string truncate(std::string_view text, size_t max) {
  return zav_core::utf8::truncate(text, max);
}

}  // namespace zav_import::util
