#pragma once
// The coordinator's tool catalogue: the sixteen tool descriptors tools/list
// answers, in their fixed order, each with its description for the model and
// the JSON Schema of its arguments. The names and argument names here are
// the ones the tool dispatcher reads. Built anew for every call; reads no
// state.

#include "protocol/json_value.hpp"

#include <string>
#include <vector>

namespace zavd::mcp {

std::vector<zav_protocol::json::Value> tool_list();

// One descriptor: {"name", "description", "inputSchema": {"type": "object",
// "properties", "required"}}, "required" always present.
zav_protocol::json::Value tool(const std::string& name, const std::string& description,
                               zav_protocol::json::Value properties,
                               const std::vector<std::string>& required);

// The properties schedule_task and update_schedule share; with `update`
// also "schedule_id".
zav_protocol::json::Value schedule_props(bool update);

}  // namespace zavd::mcp
