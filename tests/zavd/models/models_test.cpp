#include "zavd/models/models.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavd::models {
namespace {

TEST(ModelsTest, ContextWindowByModelId) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"Opus[1M]", 1'000'000},
      {"claude-sonnet-4-5", 200'000},
      {"OPUS", 200'000},
      {"sonnet-x", std::nullopt},
      {"gemini-2.5-pro", 1'048'576},
      {"gpt-oss-120b", 131'072},
      {"gpt-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, window] : cases) {
    EXPECT_EQ(context_window(id), window) << id;
  }
  const auto claude = claude_models();
  ASSERT_EQ(claude.size(), 6u);
  EXPECT_EQ(claude[2].id, "opus[1m]");
  EXPECT_EQ(claude[2].context, 1'000'000u);
  EXPECT_EQ(claude[0].group, "anthropic");
}

}  // namespace
}  // namespace zavd::models
