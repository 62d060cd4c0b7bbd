/*
 * Reads two harness reports into SlashCommand records and joins such lists by name. Both readers
 * check the type of a JSON value before using it and skip what doesn't fit, so odd input shortens
 * the list instead of raising an error. `from_claude_init` looks each command name up in two
 * further arrays of names, while `from_json_array` finds what it needs inside each object.
 */
#include "zavd/commands/reported.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace zavd::commands {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;

namespace {

// The text elements of `object[key]` when that is an array; others skipped.
std::vector<std::string> texts_of(const json::Value& object, const char* key) {
  std::vector<std::string> out;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) {
    return out;
  }
  for (const auto& element : *found) {
    if (element.is_string()) {
      out.push_back(element.get<std::string>());
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<types::SlashCommand> from_claude_init(const json::Value& init) {
  std::vector<types::SlashCommand> out;
  if (!init.is_object()) {
    return out;
  }
  const auto terminal = texts_of(init, "terminal_slash_commands");
  const auto skills = texts_of(init, "skills");
  for (const auto& name : texts_of(init, "slash_commands")) {
    // Both tests are needed: "mcp__x" doesn't begin with "__", so the first alone would let it
    // through.
    if (name.starts_with("__") || name.starts_with("mcp__")) {
      continue;
    }
    types::SlashCommand command;
    command.name = name;
    command.run = contains(terminal, name) ? types::CommandRun::terminal : types::CommandRun::chat;
    // Skills are asked first, so a name like "a:b" that is among them counts as a skill, not a
    // plugin.
    if (contains(skills, name)) {
      command.source = "skill";
    } else if (name.find(':') != std::string::npos) {
      command.source = "plugin";
    } else {
      command.source = "command";
    }
    out.push_back(std::move(command));
  }
  return out;
}

std::vector<types::SlashCommand> from_json_array(const json::Value& commands) {
  std::vector<types::SlashCommand> out;
  if (!commands.is_array()) {
    return out;
  }
  for (const auto& element : commands) {
    if (!element.is_object()) {
      continue;
    }
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) {
      continue;
    }
    std::string_view text = name->get_ref<const std::string&>();
    // "/help" and "//help" both give "help". For a name of slashes alone the search gives npos,
    // which `min` cuts to the view's length, since removing more than that is undefined.
    text.remove_prefix(std::min(text.size(), text.find_first_not_of('/')));
    types::SlashCommand command;
    command.name = std::string(text);
    if (const auto description = element.find("description");
        description != element.end() && description->is_string() &&
        !description->get_ref<const std::string&>().empty()) {
      command.description = description->get<std::string>();
    }
    command.run = types::CommandRun::chat;
    command.source = "hermes";
    out.push_back(std::move(command));
  }
  return out;
}

// On a shared name the entry of `first` wins whole. Duplicates already within `first` stay; among
// those within `second` the earliest is kept.
std::vector<types::SlashCommand> merge(std::vector<types::SlashCommand> first,
                                       const std::vector<types::SlashCommand>& second) {
  std::set<std::string, std::less<>> names;
  for (const auto& command : first) {
    names.insert(command.name);
  }
  for (const auto& command : second) {
    if (names.insert(command.name).second) {
      first.push_back(command);
    }
  }
  return first;
}

}  // namespace zavd::commands
