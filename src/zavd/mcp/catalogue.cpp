/*
 * Puts the tool descriptors together from small builders: prop makes one argument's schema,
 * bounded adds number limits to it, and tool wraps a set of properties into a full descriptor.
 * tool_list runs them in turn and returns the finished vector, which handle_message in
 * endpoint.cpp sends as the answer to tools/list. Nothing here compares a call's arguments with
 * these schemas: they tell the model what to send, and the code that reads the arguments makes its
 * own checks, as schedule_tools.cpp does. A changed argument name or limit therefore has to be
 * changed on both sides.
 */
#include "zavd/mcp/catalogue.hpp"

namespace zavd::mcp {

namespace json = zav_protocol::json;

namespace {

constexpr const char* k_thread_id_text = "A thread_id from list_threads or start_thread";

// With no description the key is left out rather than written as null, so prop("boolean") gives
// just {"type": "boolean"}.
json::Value prop(const char* type, const char* description = nullptr) {
  json::Value p = json::Value::object();
  p["type"] = type;
  if (description != nullptr) {
    p["description"] = description;
  }
  return p;
}

// Works on its own copy of the schema and adds the limits that are given, both inclusive in JSON
// Schema: bounded(prop("integer"), 1, 50) gives {"type": "integer", "minimum": 1, "maximum": 50}.
// The tests ask whether a limit is present, not whether it is non-zero, so a minimum of 0 is
// written too.
json::Value bounded(json::Value p, std::optional<int64_t> minimum,
                    std::optional<int64_t> maximum = std::nullopt) {
  if (minimum) {
    p["minimum"] = *minimum;
  }
  if (maximum) {
    p["maximum"] = *maximum;
  }
  return p;
}

// Gives the properties alone. A caller must still pass "thread_id" in its required list, or the
// schema would present it as optional.
json::Value thread_id_only() {
  return json::Value{{"thread_id", prop("string", k_thread_id_text)}};
}

}  // namespace

json::Value tool(const std::string& name, const std::string& description, json::Value properties,
                 const std::vector<std::string>& required) {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  // JSON Schema wants an object here, so a null `properties` becomes {} instead of going out as
  // null.
  schema["properties"] = properties.is_null() ? json::Value::object() : std::move(properties);
  // Set to an array before the loop so that a tool with nothing required still shows [].
  schema["required"] = json::Value::array();
  for (const auto& name_required : required) {
    schema["required"].push_back(name_required);
  }
  return json::Value{{"name", name}, {"description", description}, {"inputSchema", schema}};
}

// Marks nothing as required, because the two callers differ: schedule_task requires "prompt" and
// update_schedule requires "schedule_id". Every key set here is offered by both tools, so a new
// one must make sense for a new schedule and for a change to an old one.
json::Value schedule_props(bool update) {
  json::Value p = json::Value::object();
  p["title"] = prop("string", "Short name for the list (defaults to the prompt's first line)");
  p["prompt"] = prop("string", "What the agent does each run");
  p["agent"] = prop("string", "Agent name or id: a new thread with it each run");
  // The word "this" is not a thread id. ScheduleEdit::read_target swaps it for the calling
  // conversation's own thread before saving.
  p["thread_id"] =
      prop("string", "Continue this thread each run instead (\"this\" = this conversation)");
  p["project"] = prop("string", "Project to work in (new-thread runs)");
  p["folder"] = prop("string", "Absolute folder to work in (new-thread runs)");
  p["cron"] = prop(
      "string", "Five fields: minute hour day month weekday. Weekdays at 9 AM = \"0 9 * * 1-5\"");
  // There is no upper limit in the schema; timetable lowers a count that does not fit 32 bits to
  // the largest that does.
  p["every_minutes"] = bounded(prop("integer", "Repeat every N minutes from now"), 1);
  p["at"] = prop("string", "Run once at YYYY-MM-DD HH:MM");
  // Also without an upper limit, but here timetable answers an error when the resulting time would
  // overflow, since a lowered delay would run at a moment nobody asked for.
  p["in_minutes"] = bounded(prop("integer", "Run once, N minutes from now"), 1);
  p["paused"] = prop("boolean");
  // An empty string has a meaning of its own for this field and for stop_when: it removes the
  // stored value, while leaving the key out keeps it. The reader must tell the two apart, which is
  // why it uses string_argument and not text_argument.
  p["until"] = prop("string", "No runs after YYYY-MM-DD HH:MM (repeating schedules; \"\" clears)");
  // The minimum is 0, not 1, because 0 is the value that removes the limit.
  p["max_runs"] =
      bounded(prop("integer", "Finish after this many runs (repeating schedules; 0 clears)"), 0);
  p["stop_when"] = prop("string",
                        "Finish once this is true, e.g. \"the deploy is live\". The agent checks "
                        "it each run (\"\" clears)");
  if (update) {
    p["schedule_id"] = prop("string");
  }
  return p;
}

// The order of the push_back calls is the order the client sees. Tools without arguments pass an
// empty object and an empty required list.
std::vector<json::Value> tool_list() {
  std::vector<json::Value> tools;
  tools.push_back(tool("list_agents",
                       "The owner's agent profiles: name, harness (pi, claude, codex, hermes, "
                       "antigravity), model, role and default folder.",
                       json::Value::object(), {}));
  tools.push_back(tool("list_projects", "The owner's projects (folders with threads).",
                       json::Value::object(), {}));
  tools.push_back(tool(
      "list_threads",
      "Find threads, newest first. Each has a status (running, needs-input, idle, done, failed).",
      json::Value{{"query", prop("string", "Words in the title or folder")},
                  {"project", prop("string", "Project name, id or folder")},
                  {"active_only",
                   prop("boolean", "Only threads running or waiting for the owner right now")},
                  {"started_by_me", prop("boolean", "Only threads this conversation started")},
                  {"limit", bounded(prop("integer"), 1, 50)}},
      {}));
  tools.push_back(
      tool("read_thread", "The latest messages of a thread, oldest first.",
           json::Value{{"thread_id", prop("string", k_thread_id_text)},
                       {"last", bounded(prop("integer", "How many items (default 10)"), 1, 40)}},
           {"thread_id"}));
  tools.push_back(tool(
      "start_thread",
      "Start an agent on a task. Returns once its session exists; the agent keeps working in the "
      "background. The agent can't see this conversation, so the prompt must stand on its own.",
      json::Value{{"agent", prop("string", "Agent name or id from list_agents")},
                  {"prompt", prop("string", "The full brief: goal, context, what done looks like")},
                  {"project", prop("string", "Project name, id or folder to work in")},
                  {"folder", prop("string", "An absolute folder instead of a project")},
                  {"model", prop("string", "Override the agent's model (rarely needed)")}},
      {"agent", "prompt"}));
  // Built apart because prop has no way to add "enum". The argument is missing from the required
  // list below, so a call may leave it out.
  json::Value mode = prop("string");
  mode["enum"] = json::Value::array({"prompt", "steer", "follow_up"});
  tools.push_back(tool("send_message",
                       "Send a thread more instructions. prompt: a new turn when it's idle "
                       "(queued if busy); steer: change course during the current turn; "
                       "follow_up: run after the current turn.",
                       json::Value{{"thread_id", prop("string", k_thread_id_text)},
                                   {"text", prop("string")},
                                   {"mode", mode}},
                       {"thread_id", "text"}));
  tools.push_back(tool("interrupt_thread",
                       "Stop a thread's running turn and drop its queued messages.",
                       thread_id_only(), {"thread_id"}));
  // Also built apart, to say that the array's elements are strings.
  json::Value ids = prop("array");
  ids["items"] = json::Value{{"type", "string"}};
  tools.push_back(
      tool("wait_for_threads",
           "Wait until the given threads stop running (or the timeout passes), then "
           "return each one's status and last reply.",
           json::Value{{"thread_ids", ids},
                       {"timeout_seconds", bounded(prop("integer", "Default 240"), 5, 840)}},
           {"thread_ids"}));
  tools.push_back(tool("open_thread", "Show a thread in the owner's ZAV window.", thread_id_only(),
                       {"thread_id"}));
  tools.push_back(tool(
      "list_dev_servers",
      "Processes listening on ports on the owner's Mac. in_use means something (usually a browser "
      "tab) is connected right now.",
      json::Value{
          {"all", prop("boolean", "Include databases, agents and apps, not just dev servers")}},
      {}));
  tools.push_back(tool(
      "stop_dev_server",
      "Stop a listening process by pid (SIGTERM, plus a wrapper like npm run dev). Ask the owner "
      "first if it's in use.",
      json::Value{{"pid", prop("integer")},
                  {"force", prop("boolean", "SIGKILL, for one that ignored a normal stop")}},
      {"pid"}));
  // The schema cannot say that exactly one of the four timing arguments must be given, so the text
  // says it. When several come anyway, timetable takes the first it finds in the order cron,
  // every_minutes, in_minutes, at.
  tools.push_back(tool(
      "schedule_task",
      "Schedule a prompt to run later or repeatedly (ZAV's cron jobs; they show on the Scheduled "
      "page). Each run either starts a new thread with an agent, or continues one thread so the "
      "agent keeps its history (thread_id; \"this\" means this conversation, for reminders and "
      "recurring reports from you). Give exactly one of cron, every_minutes, at or in_minutes. "
      "Times are the Mac's local time; list_schedules tells you the time now. The prompt must "
      "stand on its own and say what to report, including when nothing changed.",
      schedule_props(false), {"prompt"}));
  // Requires the id alone, so a call that sends just "paused" is valid and leaves the other fields
  // to be filled from the stored schedule.
  tools.push_back(tool("update_schedule",
                       "Change, pause or resume a schedule. Fields you leave out stay as they are.",
                       schedule_props(true), {"schedule_id"}));
  tools.push_back(tool("list_schedules",
                       "The owner's scheduled tasks with their timetable, next run and how the "
                       "last run went; plus the time now.",
                       json::Value::object(), {}));
  tools.push_back(tool("delete_schedule", "Delete a scheduled task.",
                       json::Value{{"schedule_id", prop("string")}}, {"schedule_id"}));
  tools.push_back(tool("run_schedule_now",
                       "Run a scheduled task once now; its timetable carries on as before.",
                       json::Value{{"schedule_id", prop("string")}}, {"schedule_id"}));
  return tools;
}

}  // namespace zavd::mcp
