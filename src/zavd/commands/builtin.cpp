/*
 * Builds SlashCommand records from two kinds of source: fixed tables in the code, and pi's own
 * reply. Each harness with a table has a pair of constants, the rows to list and the names among
 * them that run in the chat; `builtin_list` picks the pair and `table` joins the two by name.
 * `from_get_commands` uses none of the tables: it walks a JSON value, checks each type before
 * reading it, and drops what doesn't fit instead of failing.
 */
#include "zavd/commands/builtin.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace zavd::commands {

namespace {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
using types::Harness;

struct Row {
  std::string_view name;
  std::string_view description;
};

// The count in the type must follow the rows: one row too many doesn't compile, while one too few
// leaves an empty row at the end, which `table` would turn into a command without a name.
constexpr std::array<Row, 13> k_claude = {{
    {"login", "Sign in to your Anthropic account"},
    {"logout", "Sign out"},
    {"status", "Version, model, account and connectivity"},
    {"permissions", "Allow and deny tool rules"},
    {"hooks", "Manage hooks"},
    {"memory", "Edit CLAUDE.md memory files"},
    {"resume", "Resume another conversation"},
    {"add-dir", "Let Claude use another folder: /add-dir <path>"},
    {"export", "Export the conversation"},
    {"ide", "Connect to an IDE"},
    {"terminal-setup", "Install the Shift+Enter key binding"},
    {"plugin", "Manage plugins"},
    {"help", "Help"},
}};
// Matched by exact spelling against the names in `k_claude`. When a row is renamed, its name here
// must change too, or the command quietly becomes a terminal one.
constexpr std::array<std::string_view, 1> k_claude_in_chat = {"add-dir"};

constexpr std::array<Row, 13> k_codex = {{
    {"goal", "Set a goal Codex keeps working on: /goal <objective> | pause | resume | clear"},
    {"model", "Choose the model"},
    {"status", "Model, usage limits and goal"},
    {"rename", "Rename this chat"},
    {"new", "Start a new chat"},
    {"copy", "Copy the last reply"},
    {"review", "Review the current changes"},
    {"diff", "Show the git diff"},
    {"init", "Create an AGENTS.md"},
    {"compact", "Summarize the conversation"},
    {"mcp", "List MCP tools"},
    {"logout", "Sign out of Codex"},
    {"login", "Sign in with ChatGPT"},
}};
// The order here has no effect, since `table` only asks whether a name is present; the result
// follows the order of `k_codex`.
constexpr std::array<std::string_view, 7> k_codex_in_chat = {"goal",   "compact", "model", "status",
                                                             "rename", "copy",    "new"};

constexpr std::array<Row, 19> k_pi = {{
    {"login", "Sign in to a provider"},
    {"logout", "Sign out of a provider"},
    {"model", "Select a model"},
    {"thinking", "Set the thinking level"},
    {"scoped-models", "Models used by interactive cycling"},
    {"settings", "Open settings"},
    {"session", "Session information and statistics"},
    {"name", "Set the session name"},
    {"compact", "Compact the context now"},
    {"tree", "Navigate the session tree"},
    {"fork", "New session from an earlier message"},
    {"clone", "Duplicate the session"},
    {"export", "Export the session as HTML or JSONL"},
    {"share", "Upload the session and get a link"},
    {"copy", "Copy the last reply"},
    {"reload", "Reload extensions, skills, templates"},
    {"trust", "Save a project trust decision"},
    {"hotkeys", "Keyboard shortcuts"},
    {"changelog", "What's new in pi"},
}};
// The lists are separate because one name can run differently by harness: "export" is native for
// pi but a terminal command for claude.
constexpr std::array<std::string_view, 7> k_pi_in_chat = {"compact", "model",  "thinking", "name",
                                                          "session", "export", "copy"};

std::vector<types::SlashCommand> table(std::span<const Row> rows,
                                       std::span<const std::string_view> in_chat) {
  std::vector<types::SlashCommand> out;
  for (const Row& row : rows) {
    types::SlashCommand command;
    command.name = std::string(row.name);
    command.description = std::string(row.description);
    // A name missing from `in_chat` falls to the terminal, so a new row is a terminal command
    // until it is listed there as well.
    command.run = std::find(in_chat.begin(), in_chat.end(), row.name) != in_chat.end()
                      ? types::CommandRun::native
                      : types::CommandRun::terminal;
    command.source = "built-in";
    out.push_back(std::move(command));
  }
  return out;
}

}  // namespace

std::vector<types::SlashCommand> builtin_list(Harness harness) {
  switch (harness) {
    case Harness::claude:
      return table(k_claude, k_claude_in_chat);
    case Harness::codex:
      return table(k_codex, k_codex_in_chat);
    case Harness::pi:
      return table(k_pi, k_pi_in_chat);
    // A harness added to the enum later also lands here, and gets no commands until it has a case
    // of its own.
    default:
      return {};
  }
}

std::vector<types::SlashCommand> from_get_commands(const json::Value& data) {
  std::vector<types::SlashCommand> out;
  if (!data.is_object()) {
    return out;
  }
  const auto commands = data.find("commands");
  if (commands == data.end() || !commands->is_array()) {
    return out;
  }
  for (const json::Value& element : *commands) {
    if (!element.is_object()) {
      continue;
    }
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) {
      continue;
    }
    types::SlashCommand command;
    command.name = name->get<std::string>();
    // An empty description counts as a missing one, so the field is left as it was constructed.
    if (const auto description = element.find("description");
        description != element.end() && description->is_string() &&
        !description->get_ref<const std::string&>().empty()) {
      command.description = description->get<std::string>();
    }
    const auto source = element.find("source");
    command.source =
        source != element.end() && source->is_string() ? source->get<std::string>() : "extension";
    // Decided after the fallback above, so an entry without a source text counts as an extension
    // and runs in the terminal.
    command.run =
        *command.source == "extension" ? types::CommandRun::terminal : types::CommandRun::chat;
    out.push_back(std::move(command));
  }
  return out;
}

}  // namespace zavd::commands
