#include "protocol/types.hpp"

#include <gtest/gtest.h>

namespace zav_protocol::types {
namespace {

TEST(ImportSourceTest, WireNamesRoundTripInDeclaredOrder) {
  const char* names[] = {"pi", "hermes", "claude", "codex", "varne", "antigravity"};
  for (size_t i = 0; i < k_all_import_sources.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(k_all_import_sources[i]), i);
    EXPECT_EQ(wire_name(k_all_import_sources[i]), names[i]);
    EXPECT_EQ(parse_import_source(names[i]), k_all_import_sources[i]);
  }
  for (const char* bad : {"Pi", "", "cursor", "codex "}) {
    EXPECT_EQ(parse_import_source(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zav_protocol::types
