/*
 * Turns a stored thread into the command that continues it, in two forms: structured fields for
 * starting a process and one line of shell text. The harness picks a function from a table, which
 * fills in program, arguments and environment. The shared part then sets the folder and joins the
 * pieces into the display text. Only that text is quoted; the structured fields keep their raw
 * values.
 */
#include "zav_import/resume.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace zav_import::resume {

namespace {

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  // Empty text starts out as not plain, so it comes out as '' and still counts as a word.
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
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

void pi_command(const Thread& thread, SpawnSpec& spec) {
  spec.program = "pi";
  spec.args = {"--session", thread.session.path.value_or(thread.session.session_id)};
}

void hermes_command(const Thread& thread, SpawnSpec& spec) {
  const auto& session = thread.session;
  spec.program = "hermes";
  if (session.profile && *session.profile != "default") {
    spec.args = {"-p", *session.profile};
  }
  spec.args.emplace_back("--resume");
  spec.args.push_back(session.session_id);
}

void claude_command(const Thread& thread, SpawnSpec& spec) {
  spec.program = "claude";
  spec.args = {"--resume", thread.session.session_id};
}

void codex_command(const Thread& thread, SpawnSpec& spec) {
  spec.program = "codex";
  spec.args = {"resume", thread.session.session_id};
  if (thread.session.home) {
    spec.env.emplace_back("CODEX_HOME", *thread.session.home);
  }
}

void cursor_command(const Thread& thread, SpawnSpec& spec) {
  spec.program = "cursor-agent";
  spec.args = {"--resume", thread.session.session_id};
}

void antigravity_command(const Thread& thread, SpawnSpec& spec) {
  spec.program = "agy";
  spec.args = {"--conversation", thread.session.session_id};
}

// A harness added at the end of the list without a table entry gets null, and so has no resume
// command.
HarnessCommand harness_command(Harness harness) {
  // In Harness's order; gemini and shell sessions cannot be resumed.
  static constexpr std::array<HarnessCommand, Harness::all.size()> k_commands = {
      &pi_command,        &hermes_command, &claude_command,      &codex_command,
      /*gemini*/ nullptr, &cursor_command, &antigravity_command, /*shell*/ nullptr};
  return k_commands[harness];
}

std::optional<SpawnSpec> resume_command(const Thread& thread) {
  const HarnessCommand command = harness_command(thread.harness);
  if (command == nullptr) {
    return std::nullopt;
  }
  SpawnSpec spec;
  command(thread, spec);
  spec.cwd = thread.cwd;
  std::vector<std::string> words;
  if (thread.cwd) {
    words.push_back("cd " + shell_quote(*thread.cwd) + " &&");
  }
  // Assignments must stand between the "&&" and the program to reach that program: cd /w &&
  // CODEX_HOME=/h codex resume 7.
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
