#include "zavd/models/models.hpp"

#include <array>
#include <string>
#include <utility>

namespace zavd::models {

std::optional<uint64_t> context_window(std::string_view model) {
  std::string id(model);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (id.find("[1m]") != std::string::npos) {
    return 1'000'000;
  }
  if (id.starts_with("gemini")) {
    return 1'048'576;
  }
  if (id.starts_with("claude") || id == "opus" || id == "haiku" || id == "fable" ||
      id == "sonnet") {
    return 200'000;
  }
  if (id.starts_with("gpt-oss")) {
    return 131'072;
  }
  return std::nullopt;
}

std::vector<zav_protocol::types::ModelChoice> claude_models() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> k_models = {{
      {"fable", "Fable (latest)"},
      {"opus", "Opus (latest)"},
      {"opus[1m]", "Opus, 1M context"},
      {"sonnet", "Sonnet (latest)"},
      {"sonnet[1m]", "Sonnet, 1M context"},
      {"haiku", "Haiku (latest)"},
  }};
  std::vector<zav_protocol::types::ModelChoice> out;
  for (const auto& [id, label] : k_models) {
    zav_protocol::types::ModelChoice choice;
    choice.id = std::string(id);
    choice.label = std::string(label);
    choice.group = "anthropic";
    choice.context = context_window(id);
    out.push_back(std::move(choice));
  }
  return out;
}

std::vector<zav_protocol::types::ModelChoice> window_choices(zav_protocol::types::Harness harness) {
  using zav_protocol::types::Harness;
  switch (harness) {
    case Harness::claude:
      return claude_models();
    // Until the catalogue reads the harnesses' own lists these have none, as
    // when their list cannot be read.
    case Harness::pi:
    case Harness::codex:
    case Harness::antigravity:
    case Harness::hermes:
    case Harness::gemini:
    case Harness::cursor:
    case Harness::shell:
      break;
  }
  return {};
}

}  // namespace zavd::models
