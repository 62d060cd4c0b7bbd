/*
 * Builds the wording that read errors use to name the record they expected, with its element count
 * and matching plural.
 */
#include "protocol/params_reader.hpp"

#include <fmt/format.h>

namespace zav_protocol::params {

std::string struct_expecting(std::string_view name) { return fmt::format("struct {}", name); }

std::string too_short_expecting(std::string_view name, size_t field_count) {
  return fmt::format("struct {} with {} element{}", name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace zav_protocol::params
