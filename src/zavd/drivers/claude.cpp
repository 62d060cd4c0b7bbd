/*
 * Runs one claude process as a driver session, turning driver commands into JSON lines on its
 * input and its output lines into driver events. `start` writes the tool endpoint file if one is
 * needed, builds the arguments and environment, spawns the process and hands it to a `Runner`, the
 * only link back to the caller being two queues. The `run` loop then takes one input at a time, so
 * the runner's `ClaudeState` is not touched by two handlers at once. Shutdown only closes claude's
 * input; the loop goes on until the output ends, and `finish` then reaps the process, removes the
 * file and sends the exit event last.
 */
#include "zavd/drivers/claude.hpp"

#include "protocol/json_writer.hpp"
#include "zav_core/crypto.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/drivers/claude_protocol.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace zavd::drivers::claude {

namespace net = boost::asio;
namespace json = zav_protocol::json;
namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::Result;

namespace {

constexpr std::string_view k_target = "zavd::drivers";
// Bounds that `environment` clamps the compaction window to; the lower must not exceed the upper,
// as `std::clamp` requires.
constexpr uint64_t k_min_compact_window = 100'000;
constexpr uint64_t k_max_compact_window = 1'000'000;

// The coordinator's endpoint configuration, in a file only the owner can
// read, removed when the runner that owns it ends.
class McpConfigFile {
 public:
  // Writes `text` to a new file in `data_dir`/mcp. The folder is made 0700
  // and owned by us, and neither it nor the file is reached through a link:
  // another local user must not be able to read the key or redirect it.
  static Result<McpConfigFile> create(const fs::path& data_dir, std::string_view text) {
    // An empty path joined with the folder name would give the relative path "mcp", putting the
    // key under whatever the working directory is.
    if (data_dir.empty()) {
      return Error("no data directory for the tool endpoint's configuration");
    }
    const fs::path folder = data_dir / k_mcp_folder;
    // An existing folder is accepted here because its type, owner and mode are checked below, once
    // it is open.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::last_os().context("create " + zav_core::paths::display(folder));
    }
    // The later checks and the file's creation all go through this descriptor, so they concern the
    // same folder even if the path is swapped in between. `O_NOFOLLOW` refuses a link in the last
    // path component only.
    ZAV_TRY_ASSIGN(zav_core::Fd dir, zav_core::Fd::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
                                         .context("open " + zav_core::paths::display(folder)));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
      return Error::last_os();
    }
    // A folder made earlier by someone else stays under that user's control whatever its mode, so
    // it is refused rather than repaired.
    if (st.st_uid != ::geteuid()) {
      return Error(zav_core::paths::display(folder) + " belongs to another user");
    }
    // The mask takes in the setuid, setgid and sticky bits too: 0755 and 02700 are both brought to
    // 0700, as is a new folder whose mode the umask narrowed.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
      return Error::last_os();
    }
    // The prefix and suffix are what `prune_mcp_files` matches; change them in both places or
    // left-over files stay behind.
    const std::string name = "claude-" + zav_core::crypto::random_hex(12) + ".json";
    // `O_EXCL` makes an existing name an error, so the key is never written into a file that
    // somebody else already holds open.
    const int raw = ::openat(dir.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) {
      return Error::last_os().context("create " + zav_core::paths::display(folder / name));
    }
    // Built before the first write, so that an early return from either step below destroys it and
    // removes the partly written file.
    McpConfigFile file(std::move(dir), name, folder / name);
    zav_core::Fd out(raw);
    ZAV_TRY(zav_core::write_all(out.get(), text));
    // Closed explicitly because an error can surface as late as the close, and claude must be
    // given only a complete file.
    ZAV_TRY(out.close());
    return file;
  }

  // Moving hands over the folder's descriptor, and the destructor unlinks only while it holds one,
  // so the file is removed once, by the last holder. Assignment is deleted, which is why `start`
  // fills its optional with `emplace`.
  McpConfigFile(McpConfigFile&& other) noexcept = default;
  McpConfigFile& operator=(McpConfigFile&&) = delete;
  ~McpConfigFile() {
    if (m_dir.valid()) {
      ::unlinkat(m_dir.get(), m_name.c_str(), 0);
    }
  }

  const fs::path& path() const { return m_path; }

 private:
  McpConfigFile(zav_core::Fd dir, std::string name, fs::path path)
      : m_dir(std::move(dir)), m_name(std::move(name)), m_path(std::move(path)) {}

  // The folder as opened, so the file removed is the one written even if
  // the folder's path was changed meanwhile.
  zav_core::Fd m_dir;
  std::string m_name;
  fs::path m_path;
};

}  // namespace

void prune_mcp_files(const fs::path& data_dir) {
  const fs::path folder = data_dir / k_mcp_folder;
  auto listed = zav_core::Dir::open(folder, O_NOFOLLOW);
  if (!listed.ok()) {
    // No folder just means that no coordinator session has run here yet, so it is not worth a
    // warning.
    if (listed.error().os_code() != ENOENT) {
      zav_core::log::warn(k_target,
                          fmt::format("cannot list {}: {}", zav_core::paths::display(folder),
                                      listed.error().message()));
    }
    return;
  }
  const zav_core::Dir dir = std::move(listed).value();
  while (const dirent* entry = ::readdir(dir.get())) {
    // This views the directory entry's own buffer, which the next `readdir` may overwrite; don't
    // keep it past the iteration.
    const std::string_view name = entry->d_name;
    if (!name.starts_with("claude-") || !name.ends_with(".json")) {
      continue;
    }
    // Removal is relative to the opened folder, so changing the path meanwhile cannot direct it
    // elsewhere.
    if (::unlinkat(dir.fd(), entry->d_name, 0) == 0) {
      zav_core::log::info(k_target, fmt::format("removed a left-over tool endpoint file {}",
                                                zav_core::paths::display(folder / name)));
    }
  }
}

namespace {

// Starting from an explicit array makes an empty list come out as [] and not null, which matters
// when only one of the two grant lists has entries.
json::Value string_array(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& text : texts) {
    out.push_back(text);
  }
  return out;
}

// Builds the command line from the options. Autonomy 3 and up bypasses permission prompts, while 2
// gives "acceptEdits". The endpoint's key must not appear here, only the path of its file, since
// arguments are visible to other local users.
std::vector<std::string> arguments(const DriverOptions& options,
                                   const std::optional<fs::path>& mcp_config) {
  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-mode",
                                   options.autonomy >= 3 ? "bypassPermissions" : "acceptEdits",
                                   "--permission-prompt-tool",
                                   "stdio"};
  const auto& grants = options.grants;
  if (!grants.dirs.empty() || !grants.rules.empty()) {
    const json::Value settings{{"permissions",
                                {{"additionalDirectories", string_array(grants.dirs)},
                                 {"allow", string_array(grants.rules)}}}};
    args.insert(args.end(), {"--settings", json::to_compact(settings)});
  }
  // A resumed session gets only its id: a model or instructions set in the options are not passed
  // along with it.
  if (options.session) {
    args.insert(args.end(), {"--resume", options.session->session_id});
  } else {
    if (options.model) {
      args.insert(args.end(), {"--model", *options.model});
    }
    if (options.instructions && !zav_core::utf8::trim(*options.instructions).empty()) {
      args.insert(args.end(), {"--append-system-prompt", *options.instructions});
    }
  }
  // "mcp__zav" is the prefix of the tools of the server that `mcp_text` names "zav", so the two
  // names must change together. The built-in shell and editing tools are switched off for such a
  // session.
  if (mcp_config) {
    args.insert(args.end(),
                {"--mcp-config", mcp_config->string(), "--strict-mcp-config", "--allowedTools",
                 "mcp__zav", "--disallowedTools", "Bash", "Edit", "Write", "NotebookEdit"});
  }
  return args;
}

// Variables laid over the inherited environment; `spawn_cli` applies them last, so they win over
// values the daemon was started with.
std::vector<std::pair<std::string, std::string>> environment(const DriverOptions& options) {
  std::vector<std::pair<std::string, std::string>> env;
  if (const auto limit = compact_limit(options.compact)) {
    // A limit of 50,000 becomes 100,000 and one of 2,000,000 becomes 1,000,000; with no limit the
    // variable is not set here at all.
    const uint64_t window = std::clamp(*limit, k_min_compact_window, k_max_compact_window);
    env.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(window));
  }
  if (options.mcp) {
    env.emplace_back("MCP_TOOL_TIMEOUT", "900000");
  }
  return env;
}

std::string mcp_text(const McpEndpoint& endpoint) {
  const json::Value config{{"mcpServers",
                            {{"zav",
                              {{"headers", {{"Authorization", "Bearer " + endpoint.token}}},
                               {"type", "http"},
                               {"url", endpoint.url}}}}}};
  return json::to_compact(config);
}

json::Value control_request(std::string id, json::Value request) {
  return json::Value{
      {"type", "control_request"}, {"request_id", std::move(id)}, {"request", std::move(request)}};
}

// `start` fills this by position, so the order of the fields matters there. Members are destroyed
// in reverse, so if the runner goes without `finish`, the endpoint file is removed before the
// child is killed.
struct Runner {
  CliChild child;
  CommandReceiver commands;
  EventSender events;
  ClaudeState state;
  runtime::BlockingPool* blocking = nullptr;
  // Shared by interrupts, model changes and added folders, so numbers don't repeat within a
  // session: an interrupt followed by a model change gives "zav-int-1" and "zav-model-2".
  uint64_t requests = 0;
  bool shutting_down = false;
  // Dropped with the runner, which removes the file.
  std::optional<McpConfigFile> mcp_config;

  void emit(DriverEvent event) { events.send(std::move(event)); }

  void emit_all(std::vector<DriverEvent>& list) {
    for (auto& event : list) {
      emit(std::move(event));
    }
  }

  void notice(std::string text) { emit(event::Item{system_item(state, std::move(text))}); }

  // A command's line; a failed write is told to the owner and the runner
  // goes on (the output's end will tell why).
  net::awaitable<void> write(const json::Value& line) {
    auto written = co_await write_json_line(child, line);
    if (!written.ok()) {
      notice("claude: could not write: " + written.error().one_line());
    }
  }

  net::awaitable<json::Value> prompt_line(const Prompt& prompt) {
    // Without images no file is read, so the line is built in place. With images but no pool it is
    // also built here, and reading them then holds up the runner's thread.
    if (prompt.images.empty() || blocking == nullptr) {
      co_return user_line(prompt);
    }
    // The job captures its own copy of the prompt, so the pool's thread does not depend on the
    // caller's reference.
    auto job = [prompt] { return user_line(prompt); };
    auto line = co_await blocking->run(std::move(job));
    // If the pool's job fails, the message still goes out as text alone; with the image list empty
    // this call touches no files.
    co_return line.ok() ? std::move(*line) : user_line(Prompt{prompt.text, {}});
  }

  // Any message starts a turn when none runs (a steer that crossed the
  // turn's last "result" included); during one, claude queues it.
  net::awaitable<void> send_message(const Prompt& prompt) {
    // The turn's start is announced before images are read and the line is written, so it precedes
    // any notice of a failed write.
    if (message_written(state)) {
      emit(event::TurnStarted{});
    }
    const json::Value line = co_await prompt_line(prompt);
    co_await write(line);
  }

  net::awaitable<void> on_command(DriverCommand command) {
    if (auto* prompt = std::get_if<command::Prompt>(&command)) {
      co_await send_message(prompt->prompt);
    } else if (auto* steer = std::get_if<command::Steer>(&command)) {
      co_await send_message(steer->prompt);
    } else if (auto* follow = std::get_if<command::FollowUp>(&command)) {
      co_await send_message(follow->prompt);
    } else if (std::holds_alternative<command::Interrupt>(command)) {
      // The state is told before the line goes out, so output handled afterwards is already judged
      // with the interrupt in mind.
      interrupt_sent(state);
      const json::Value line =
          control_request(fmt::format("zav-int-{}", ++requests), {{"subtype", "interrupt"}});
      co_await write(line);
    } else if (auto* set_model = std::get_if<command::SetModel>(&command)) {
      const std::string id = fmt::format("zav-model-{}", ++requests);
      // Shown when the request is made, without waiting for claude to confirm the change.
      notice("Model: " + set_model->model);
      const json::Value line =
          control_request(id, {{"subtype", "set_model"}, {"model", set_model->model}});
      co_await write(line);
    } else if (auto* slash = std::get_if<command::SlashCommand>(&command)) {
      Reply reply = add_dirs(state, slash->name, slash->args, ++requests);
      co_await deliver(reply);
    } else if (auto* answer = std::get_if<command::Answer>(&command)) {
      Reply reply = permission_answer(state, answer->question_id, answer->value,
                                      answer->cancelled.value_or(false));
      co_await deliver(reply);
    } else if (std::holds_alternative<command::Shutdown>(command)) {
      stop_taking_commands();
    }
  }

  net::awaitable<void> deliver(Reply& reply) {
    emit_all(reply.events);
    if (reply.line) {
      co_await write(*reply.line);
    }
  }

  // claude ends once its input closes; its last lines are still handled.
  void stop_taking_commands() {
    // Makes `next_input` leave the command queue alone from now on, so the loop waits for output
    // only. Calling this twice does no harm.
    shutting_down = true;
    child.stdin_pipe.reset();
  }

  net::awaitable<void> on_line(const json::Value& line) {
    auto events_of_line = handle_line(state, line);
    emit_all(events_of_line);
    // The exchange empties the queue before the first wait, so each reply is taken once and the
    // loop walks a list that nothing else changes.
    for (const json::Value& reply : std::exchange(state.outgoing, {})) {
      // Not reported: claude has ended or is ending if this fails, and the
      // output's end says so.
      (void)co_await write_json_line(child, reply);
    }
  }

  // Stops and reaps claude and sends the last event: no reason after an
  // orderly stop, else `failure` or how claude ended.
  net::awaitable<void> finish(std::optional<std::string> failure) {
    // Must come first: `exit_text` expects a child that has been reaped. A `failure` passed in is
    // reported even after a shutdown.
    co_await stop_child(child);
    std::optional<std::string> reason = std::move(failure);
    if (!reason && !shutting_down) {
      reason = co_await exit_text(child, "claude exited ({}): {}");
    }
    // The file holds a bearer key: gone before anyone hears the session ended.
    mcp_config.reset();
    emit(event::Exited{std::move(reason)});
  }
};

// Owns the runner for the whole session through its parameter, so the process and file live as
// long as this coroutine.
net::awaitable<void> run(std::unique_ptr<Runner> runner) {
  // Nothing is expected to throw here; should something, the session still
  // learns that its driver ended, and the process goes with the runner.
  std::optional<std::string> failure;
  try {
    while (true) {
      auto next =
          co_await next_input(runner->commands, *runner->child.output, runner->shutting_down);
      if (auto* command = std::get_if<input::Command>(&next)) {
        co_await runner->on_command(std::move(command->command));
      } else if (std::holds_alternative<input::CommandsClosed>(next)) {
        runner->stop_taking_commands();
      } else if (auto* message = std::get_if<input::Message>(&next)) {
        co_await runner->on_line(message->value);
      } else {
        break;
      }
    }
  } catch (const std::exception& e) {
    failure = fmt::format("Claude: {}", e.what());
    zav_core::log::warn(k_target, "claude runner failed: " + *failure);
  }
  // Outside the handler because `co_await` is not allowed inside a catch block; both ways out of
  // the loop end here.
  co_await runner->finish(std::move(failure));
}

}  // namespace

Result<DriverHandle> start(DriverOptions options) {
  if (!options.executor) {
    return Error("claude: the driver was given no executor to run on");
  }
  // Written before the spawn because claude gets its path as an argument. Until the runner takes
  // it over, this local removes the file if a later step fails.
  std::optional<McpConfigFile> mcp_config;
  if (options.mcp) {
    ZAV_TRY_ASSIGN(auto file, McpConfigFile::create(options.data_dir, mcp_text(*options.mcp)));
    mcp_config.emplace(std::move(file));
  }
  std::optional<fs::path> mcp_path;
  if (mcp_config) {
    mcp_path = mcp_config->path();
  }
  const auto args = arguments(options, mcp_path);
  const auto env = environment(options);
  const auto process_env =
      options.environment ? options.environment : zav_core::process_environment();
  ZAV_TRY_ASSIGN(CliChild child,
                 spawn_cli(options.executor, *process_env, "claude", args, options.cwd, env));

  auto [commands_tx, commands_rx] = runtime::make_queue<DriverCommand>();
  auto [events_tx, events_rx] = runtime::make_queue<DriverEvent>();
  // Queued before the runner exists, so no event from claude can get ahead of it.
  if (options.session) {
    events_tx.send(event::SessionId{"claude:" + options.session->session_id});
  }
  // Read now, as `child` is moved into the runner below.
  const std::optional<pid_t> pid = child.pid;
  ClaudeState state;
  state.dirs = options.grants.dirs;
  state.autonomy = options.autonomy;
  state.clock = options.clock;
  auto runner = std::make_unique<Runner>(Runner{
      std::move(child),
      std::move(commands_rx),
      events_tx,
      std::move(state),
      options.blocking,
      0,
      false,
      std::move(mcp_config),
  });
  auto task = run(std::move(runner));
  // A strand of its own, like the other drivers: the runner races its input
  // against timers, and the caller's executor may run on many threads.
  net::co_spawn(net::make_strand(options.executor), std::move(task),
                runtime::log_failure(k_target, "the claude runner failed"));

  DriverHandle handle;
  handle.pid = pid;
  handle.commands = std::move(commands_tx);
  // `on_command` sends a steer as an ordinary user message, which claude queues during a turn.
  handle.can_steer = true;
  handle.can_follow_up = false;
  handle.echoes_prompt = false;
  handle.events = std::make_unique<EventReceiver>(std::move(events_rx));
  return handle;
}

// With two images of which one cannot be read, the content is one image block and the text block.
json::Value user_line(const Prompt& prompt) {
  json::Value blocks = json::Value::array();
  for (const auto& path : prompt.images) {
    if (auto image = attachments::inline_image(path)) {
      blocks.push_back(image_block(*image));
    }
  }
  blocks.push_back({{"type", "text"}, {"text", prompt.text}});
  return json::Value{{"type", "user"}, {"message", {{"role", "user"}, {"content", blocks}}}};
}

// Copies the data as it stands, so it must already be base64 and match the given media type.
json::Value image_block(const attachments::ImageAttachment& image) {
  return json::Value{
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", image.mime}, {"data", image.data}}}};
}

}  // namespace zavd::drivers::claude
