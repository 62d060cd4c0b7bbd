#include "zav_import/resume.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zav_import::resume {

using zav_protocol::types::Harness;
using zav_protocol::types::SpawnSpec;

namespace {

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (const char c : text) {
    plain = plain && is_plain(c);
  }
  if (plain) {
    return std::string(text);
  }
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<SpawnSpec> resume_command(const zav_protocol::types::Thread& thread) {
  const auto& session = thread.session;
  const std::string& id = session.session_id;
  SpawnSpec spec;
  switch (thread.harness) {
    case Harness::pi:
      spec.program = "pi";
      spec.args = {"--session", session.path.value_or(id)};
      break;
    case Harness::hermes:
      spec.program = "hermes";
      if (session.profile && *session.profile != "default") {
        spec.args = {"-p", *session.profile};
      }
      spec.args.emplace_back("--resume");
      spec.args.push_back(id);
      break;
    case Harness::claude:
      spec.program = "claude";
      spec.args = {"--resume", id};
      break;
    case Harness::codex:
      spec.program = "codex";
      spec.args = {"resume", id};
      if (session.home) {
        spec.env.emplace_back("CODEX_HOME", *session.home);
      }
      break;
    case Harness::cursor:
      spec.program = "cursor-agent";
      spec.args = {"--resume", id};
      break;
    case Harness::antigravity:
      spec.program = "agy";
      spec.args = {"--conversation", id};
      break;
    case Harness::gemini:
    case Harness::shell:
      return std::nullopt;
  }
  spec.cwd = thread.cwd;
  std::vector<std::string> words;
  if (thread.cwd) {
    words.push_back("cd " + shell_quote(*thread.cwd) + " &&");
  }
  for (const auto& [name, value] : spec.env) {
    words.push_back(name + "=" + shell_quote(value));
  }
  words.push_back(spec.program);
  for (const auto& arg : spec.args) {
    words.push_back(shell_quote(arg));
  }
  for (const auto& word : words) {
    if (!spec.display.empty()) {
      spec.display += ' ';
    }
    spec.display += word;
  }
  return spec;
}

}  // namespace zav_import::resume
