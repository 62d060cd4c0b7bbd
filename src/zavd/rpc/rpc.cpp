#include "zavd/rpc/rpc.hpp"

#include "platform/fs.hpp"
#include "protocol/notifications.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/stored.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/resume.hpp"
#include "zav_import/util.hpp"
#include "zav_store/calls.hpp"
#include "zav_store/store.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/doctor/doctor.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/locate/locate.hpp"
#include "zavd/models/models.hpp"
#include "zavd/phone/pairing.hpp"
#include "zavd/phone/tailscale.hpp"
#include "zavd/process/process.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace net = boost::asio;
namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
namespace notify = zav_protocol::notify;
using zav_core::Result;
using zav_core::store::Store;
using zav_protocol::json::Value;
using zav_protocol::rpc::RpcError;
using State = std::shared_ptr<state::AppState>;

// Every method gets its name too, so that the unbuilt ones can say which
// method they are.
using Handler = net::awaitable<Reply> (*)(State state, std::string_view method, Value params);

RpcError make_error(int32_t code, std::string message) {
  return RpcError{code, std::move(message), std::nullopt};
}

// The result value of a record, a list of records or an optional record.
template <typename T>
Reply to_result(const T& record) {
  try {
    return types::value_of(record);
  } catch (const Value::exception& e) {
    return make_error(zav_protocol::rpc::k_internal_error, e.what());
  }
}

// `threads.list` and `import.run` are the only methods that run without params.
template <typename P>
Result<P> parse_params_or_empty(const Value& value) {
  if (value.is_null()) {
    return P{};
  }
  return P::from_value(value);
}

RpcError not_available(std::string_view method) {
  return make_error(zav_protocol::rpc::k_not_supported,
                    fmt::format("{} is not available in this build", method));
}

bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

std::filesystem::path attachments_folder(const state::AppState& state) {
  return state.data_dir() / "attachments";
}

// projects.create's checks on disk, blocking: the root to store for the
// folder at `path`, made first when asked, or the error to answer.
std::variant<std::string, RpcError> project_folder(const std::filesystem::path& path,
                                                   bool create_folder) {
  const std::string shown = zav_core::paths::display(path);
  // The system would read a path with a NUL byte only up to it, which is
  // another folder; such a path names nothing.
  const bool nul = path.native().find('\0') != std::string::npos;
  struct stat st {};
  if (nul || ::stat(path.c_str(), &st) != 0) {
    if (!create_folder) {
      return make_error(zav_protocol::rpc::k_not_found, fmt::format("{} doesn't exist", shown));
    }
    std::error_code ec;
    if (nul) {
      ec = std::make_error_code(std::errc::invalid_argument);
    } else {
      std::filesystem::create_directories(path, ec);
    }
    if (ec) {
      return make_error(
          zav_protocol::rpc::k_internal_error,
          fmt::format("create {}: {}", shown, zav_core::Error::os(ec.value()).message()));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return make_error(zav_protocol::rpc::k_invalid_params,
                      fmt::format("{} is a file, not a folder", shown));
  }
  // Trailing separators do not make another project; the root folder itself
  // keeps its one "/".
  std::string root = shown;
  while (root.size() > 1 && root.ends_with('/')) {
    root.pop_back();
  }
  return root;
}

// ---- Methods whose subsystem is not in this build ------------------------

// Reads the params exactly as the finished method will, so that clients see
// the same -32602 answers now as later.
template <typename P>
net::awaitable<Reply> unavailable_with(State, std::string_view method, Value value) {
  auto read = P::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  co_return not_available(method);
}

net::awaitable<Reply> unavailable(State, std::string_view method, Value) {
  co_return not_available(method);
}

// ---- Daemon and threads ---------------------------------------------------

net::awaitable<Reply> hello(State, std::string_view, Value) {
  co_return make_error(zav_protocol::rpc::k_invalid_request, "already authenticated");
}

net::awaitable<Reply> doctor_report(State state, std::string_view, Value) {
  auto report = co_await doctor::report(std::move(state));
  if (!report.ok()) {
    co_return internal_error(report.error());
  }
  co_return to_result(*report);
}

net::awaitable<Reply> import_run(State state, std::string_view, Value value) {
  auto read = parse_params_or_empty<params::ImportRunParams>(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  importing::ImporterFor importer_for = &zav_import::by_kind;
  types::ImportReport report;
  report.sources =
      co_await importing::run(std::move(state), std::move(read->sources), std::move(importer_for));
  co_return to_result(report);
}

net::awaitable<Reply> threads_list(State state, std::string_view, Value value) {
  auto read = parse_params_or_empty<params::ThreadsListParams>(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto op = [filter = std::move(*read)](Store& store) { return store.list_threads(filter); };
  auto page = co_await state->with_store(std::move(op));
  if (!page.ok()) {
    co_return internal_error(page.error());
  }
  co_return to_result(*page);
}

net::awaitable<Reply> threads_get(State state, std::string_view, Value value) {
  auto read = params::ThreadIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto looked = co_await thread(std::move(state), std::move(read->thread_id));
  if (auto* error = std::get_if<RpcError>(&looked)) {
    co_return std::move(*error);
  }
  co_return to_result(std::get<types::Thread>(looked));
}

net::awaitable<Reply> threads_transcript(State state, std::string_view, Value value) {
  auto read = params::TranscriptParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  co_return co_await transcript(std::move(state), std::move(*read));
}

net::awaitable<Reply> threads_context(State state, std::string_view, Value value) {
  auto read = params::ThreadIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  co_return co_await thread_context(std::move(state), std::move(read->thread_id));
}

net::awaitable<Reply> threads_resume_command(State state, std::string_view, Value value) {
  auto read = params::ThreadIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto looked = co_await thread(std::move(state), std::move(read->thread_id));
  if (auto* error = std::get_if<RpcError>(&looked)) {
    co_return std::move(*error);
  }
  const auto& found = std::get<types::Thread>(looked);
  // varne's own sessions are continued inside varne, not from a shell.
  if (found.session.profile && found.session.profile->starts_with("varne:")) {
    co_return Value(nullptr);
  }
  co_return to_result(zav_import::resume::resume_command(found));
}

// The choices a thread's model is looked up in for its context window.
std::vector<types::ModelChoice> window_choices(types::Harness harness) {
  switch (harness) {
    case types::Harness::claude:
      return models::claude_models();
    // Until the catalogue reads the harnesses' own lists these have none, as
    // when their list cannot be read.
    case types::Harness::pi:
    case types::Harness::codex:
    case types::Harness::antigravity:
    case types::Harness::hermes:
    case types::Harness::gemini:
    case types::Harness::cursor:
    case types::Harness::shell:
      break;
  }
  return {};
}

// The part of a model id after its last "/" or ":".
std::string_view short_name(std::string_view model) {
  const size_t cut = model.find_last_of("/:");
  return cut == std::string_view::npos ? model : model.substr(cut + 1);
}

// The model of the thread's agent, else of its harness's default agent.
struct AgentModel {
  std::optional<std::string> model;
};

Result<AgentModel> agent_model(Store& store, const types::Thread& thread) {
  if (thread.agent_id) {
    auto agent = store.get_agent(*thread.agent_id);
    if (!agent.ok()) {
      return std::move(agent).error();
    }
    if (agent->has_value()) {
      return AgentModel{(*agent)->model};
    }
  }
  auto agents = store.list_agents();
  if (!agents.ok()) {
    return std::move(agents).error();
  }
  for (const auto& agent : *agents) {
    if (agent.harness == thread.harness && agent.name.ends_with("(default)")) {
      return AgentModel{agent.model};
    }
  }
  return AgentModel{};
}

// ---- Groups -----------------------------------------------------------------

net::awaitable<Reply> groups_list(State state, std::string_view, Value) {
  auto op = [](Store& store) { return store.list_groups(); };
  auto groups = co_await state->with_store(std::move(op));
  if (!groups.ok()) {
    co_return internal_error(groups.error());
  }
  co_return to_result(*groups);
}

// The group mutations that name a group answer -32004 when it is not there
// and broadcast nothing then.
RpcError no_group(std::string_view id) {
  return make_error(zav_protocol::rpc::k_not_found, fmt::format("no group {}", id));
}

// The end of a mutation of group `id`: its failure, the group missing, or
// every group sent to every client.
net::awaitable<Reply> group_changed(State state, const Result<bool>& found, std::string_view id) {
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (!*found) {
    co_return no_group(id);
  }
  co_return co_await groups_changed(std::move(state));
}

net::awaitable<Reply> groups_create(State state, std::string_view, Value value) {
  auto read = params::GroupCreateParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  if (blank(read->name)) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "a group needs a name");
  }
  // Created and filled under one hold of the store mutex.
  auto op = [group = std::move(*read)](Store& store) {
    return zav_core::store::create_group_with_threads(store, group);
  };
  auto created = co_await state->with_store(std::move(op));
  if (!created.ok()) {
    co_return internal_error(created.error());
  }
  co_return co_await groups_changed(std::move(state));
}

net::awaitable<Reply> groups_update(State state, std::string_view, Value value) {
  auto read = params::GroupUpdateParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  if (read->name && blank(*read->name)) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "a group needs a name");
  }
  auto op = [update = *read](Store& store) {
    return store.update_group(update.group_id, update.name, update.pinned);
  };
  auto found = co_await state->with_store(std::move(op));
  co_return co_await group_changed(std::move(state), found, read->group_id);
}

net::awaitable<Reply> groups_delete(State state, std::string_view, Value value) {
  auto read = params::GroupIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto op = [id = read->group_id](Store& store) { return store.delete_group(id); };
  auto found = co_await state->with_store(std::move(op));
  co_return co_await group_changed(std::move(state), found, read->group_id);
}

net::awaitable<Reply> groups_add(State state, std::string_view, Value value) {
  auto read = params::GroupAddParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto op = [add = *read](Store& store) {
    return store.add_to_group(add.group_id, add.thread_ids);
  };
  auto found = co_await state->with_store(std::move(op));
  co_return co_await group_changed(std::move(state), found, read->group_id);
}

net::awaitable<Reply> groups_remove(State state, std::string_view, Value value) {
  auto read = params::ThreadIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto op = [id = read->thread_id](Store& store) { return store.remove_from_group(id); };
  auto removed = co_await state->with_store(std::move(op));
  if (!removed.ok()) {
    co_return internal_error(removed.error());
  }
  co_return co_await groups_changed(std::move(state));
}

// ---- Agents -------------------------------------------------------------------

net::awaitable<Reply> agents_list(State state, std::string_view, Value) {
  auto op = [](Store& store) { return store.list_agents(); };
  auto agents = co_await state->with_store(std::move(op));
  if (!agents.ok()) {
    co_return internal_error(agents.error());
  }
  co_return to_result(*agents);
}

net::awaitable<Reply> agents_save(State state, std::string_view, Value value) {
  auto read = params::AgentSaveParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  if (blank(read->name)) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "name is required");
  }
  if (read->compact_at) {
    if (auto refused = check_compact_at(*read->compact_at)) {
      co_return std::move(*refused);
    }
  }
  // An unknown id is the client's mistake, told apart from a failing store
  // under the same hold of the store mutex.
  const std::string id = read->id.value_or("");
  auto op = [agent = std::move(*read)](Store& store) -> Result<std::optional<types::Agent>> {
    if (agent.id) {
      auto known = store.get_agent(*agent.id);
      if (!known.ok()) {
        return std::move(known).error();
      }
      if (!known->has_value()) {
        return std::optional<types::Agent>();
      }
    }
    auto stored = store.save_agent(agent);
    if (!stored.ok()) {
      return std::move(stored).error();
    }
    return std::optional<types::Agent>(std::move(*stored));
  };
  auto saved = co_await state->with_store(std::move(op));
  if (!saved.ok()) {
    co_return internal_error(saved.error());
  }
  if (!saved->has_value()) {
    co_return make_error(zav_protocol::rpc::k_not_found, fmt::format("no agent {}", id));
  }
  // The agent stays stored when this fails; the old limits stay in force
  // until a later refresh.
  auto refreshed = co_await state->refresh_compact_limits();
  if (!refreshed.ok()) {
    co_return internal_error(refreshed.error());
  }
  co_return to_result(**saved);
}

net::awaitable<Reply> agents_delete(State state, std::string_view, Value value) {
  auto read = params::AgentIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Not trimmed: an id of blanks is the store's to refuse.
  if (read->agent_id.empty()) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "agentId is required");
  }
  auto op = [id = read->agent_id](Store& store) { return store.delete_agent(id); };
  auto deleted = co_await state->with_store(std::move(op));
  if (!deleted.ok()) {
    co_return internal_error(deleted.error());
  }
  if (!*deleted) {
    co_return make_error(zav_protocol::rpc::k_not_found, "no such agent");
  }
  co_return Value(nullptr);
}

// ---- Projects -----------------------------------------------------------------

net::awaitable<Reply> projects_list(State state, std::string_view, Value) {
  auto op = [](Store& store) { return store.list_projects(); };
  auto projects = co_await state->with_store(std::move(op));
  if (!projects.ok()) {
    co_return internal_error(projects.error());
  }
  co_return to_result(*projects);
}

net::awaitable<Reply> projects_create(State state, std::string_view, Value value) {
  auto read = params::ProjectCreateParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto created = co_await create_project(std::move(state), std::move(*read));
  if (auto* error = std::get_if<RpcError>(&created)) {
    co_return std::move(*error);
  }
  co_return to_result(std::get<types::Project>(created));
}

net::awaitable<Reply> projects_files(State state, std::string_view, Value value) {
  auto read = params::ProjectFilesParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto op = [id = read->project_id](Store& store) -> Result<std::vector<std::string>> {
    std::optional<std::string> root;
    auto looked = store.project_root(id, root);
    if (!looked.ok()) {
      return std::move(looked).error();
    }
    // A list of at most one: no optional text through a Result here.
    return root ? std::vector<std::string>{std::move(*root)} : std::vector<std::string>{};
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (found->empty()) {
    co_return make_error(zav_protocol::rpc::k_not_found,
                         fmt::format("no project {}", read->project_id));
  }
  auto job = [root = std::move(found->front())] { return list_dir(root, k_max_listed_files); };
  auto listed = co_await state->blocking().run(std::move(job));
  if (!listed.ok()) {
    co_return internal_error(listed.error());
  }
  co_return to_result(*listed);
}

// ---- Settings -----------------------------------------------------------------

net::awaitable<Reply> settings_get(State state, std::string_view, Value) {
  auto op = [](Store& store) { return store.get_settings(); };
  auto settings = co_await state->with_store(std::move(op));
  if (!settings.ok()) {
    co_return internal_error(settings.error());
  }
  co_return to_result(*settings);
}

net::awaitable<Reply> settings_set(State state, std::string_view, Value value) {
  auto read = params::DaemonSettings::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  if (read->compact_at) {
    if (auto refused = check_compact_at(*read->compact_at)) {
      co_return std::move(*refused);
    }
  }
  const types::DaemonSettings settings = *read;
  auto op = [settings](Store& store) { return store.set_settings(settings); };
  auto stored = co_await state->with_store(std::move(op));
  if (!stored.ok()) {
    co_return internal_error(stored.error());
  }
  // Stored settings stay when the refresh fails, but nobody is told of them.
  auto refreshed = co_await state->refresh_compact_limits();
  if (!refreshed.ok()) {
    co_return internal_error(refreshed.error());
  }
  state->broadcast(notify::settings_changed(settings));
  co_return to_result(settings);
}

// ---- Phone access ---------------------------------------------------------------

net::awaitable<Reply> phone_status(State state, std::string_view, Value) {
  auto status = co_await phone::status(std::move(state));
  if (!status.ok()) {
    co_return internal_error(status.error());
  }
  co_return to_result(*status);
}

// Their refusals are texts for the owner, sent as -32600.
net::awaitable<Reply> phone_enable(State state, std::string_view, Value) {
  auto status = co_await phone::enable(std::move(state));
  if (!status.ok()) {
    co_return make_error(zav_protocol::rpc::k_invalid_request, status.error().message());
  }
  co_return to_result(*status);
}

net::awaitable<Reply> phone_disable(State state, std::string_view, Value) {
  auto status = co_await phone::disable(std::move(state));
  if (!status.ok()) {
    co_return make_error(zav_protocol::rpc::k_invalid_request, status.error().message());
  }
  co_return to_result(*status);
}

net::awaitable<Reply> phone_pair(State state, std::string_view, Value) {
  auto code = co_await phone::pair(std::move(state));
  co_return to_result(code);
}

net::awaitable<Reply> devices_revoke(State state, std::string_view, Value value) {
  auto read = params::DeviceIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto same = state;
  std::string id = read->device_id;
  auto deleted = co_await phone::revoke_device(std::move(same), std::move(id));
  if (!deleted.ok()) {
    co_return internal_error(deleted.error());
  }
  if (!*deleted) {
    co_return make_error(zav_protocol::rpc::k_not_found,
                         fmt::format("no device {}", read->device_id));
  }
  // Read after the revocation; the device stays revoked if this fails.
  Value none;
  co_return co_await phone_status(std::move(state), {}, std::move(none));
}

// ---- Attachments ---------------------------------------------------------------

// What an attachment job ends with. It rides inside the blocking pool's own
// Result, so that a failed job (-32603) stays apart from a refused file
// (-32602).
struct AttachOutcome {
  Result<attachments::Attachment> attachment;
};

net::awaitable<Reply> attach_on_pool(State state, std::function<AttachOutcome()> job) {
  auto outcome = co_await state->blocking().run(std::move(job));
  if (!outcome.ok()) {
    co_return internal_error(outcome.error());
  }
  if (!outcome->attachment.ok()) {
    co_return make_error(zav_protocol::rpc::k_invalid_params,
                         outcome->attachment.error().one_line());
  }
  co_return to_result(*outcome->attachment);
}

net::awaitable<Reply> attachments_upload(State state, std::string_view, Value value) {
  auto read = params::AttachmentUploadParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  std::function<AttachOutcome()> job =
      [&clock = state->clock(), folder = attachments_folder(*state), upload = std::move(*read)] {
        return AttachOutcome{attachments::upload(clock, folder, upload)};
      };
  co_return co_await attach_on_pool(std::move(state), std::move(job));
}

net::awaitable<Reply> attachments_locate_file(State state, std::string_view, Value value) {
  auto read = params::LocateFileParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto found = co_await locate::locate_file(state, std::move(*read));
  if (!found) {
    co_return Value(nullptr);
  }
  // The file may have gone since it was found; that is the attach step's error.
  std::function<AttachOutcome()> job =
      [&clock = state->clock(), folder = attachments_folder(*state), path = std::move(*found)] {
        return AttachOutcome{attachments::attach_file(clock, folder, path)};
      };
  co_return co_await attach_on_pool(std::move(state), std::move(job));
}

net::awaitable<Reply> attachments_locate_folder(State state, std::string_view, Value value) {
  auto read = params::LocateFolderParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto folders = co_await locate::locate_folder(std::move(state), std::move(*read));
  co_return to_result(folders);
}

// ---- The method table ---------------------------------------------------------

const std::map<std::string_view, Handler>& methods() {
  static const std::map<std::string_view, Handler> k_methods = {
      {"hello", &hello},
      {"doctor", &doctor_report},
      {"import.run", &import_run},
      {"threads.list", &threads_list},
      {"threads.get", &threads_get},
      {"threads.transcript", &threads_transcript},
      {"threads.context", &threads_context},
      {"threads.resumeCommand", &threads_resume_command},
      {"threads.start", &unavailable_with<params::ThreadStartParams>},
      {"threads.send", &unavailable_with<params::ThreadSendParams>},
      {"threads.watch", &unavailable_with<params::ThreadIdParams>},
      {"threads.live", &unavailable},
      {"threads.answer", &unavailable_with<params::ThreadAnswerParams>},
      {"threads.command", &unavailable_with<params::ThreadCommandParams>},
      {"threads.holders", &unavailable_with<params::ThreadIdParams>},
      {"threads.release", &unavailable_with<params::ThreadIdParams>},
      {"threads.takeover", &unavailable_with<params::ThreadTakeoverParams>},
      {"threads.interrupt", &unavailable_with<params::ThreadIdParams>},
      {"threads.goal", &unavailable_with<params::ThreadIdParams>},
      {"threads.closeElsewhere", &unavailable_with<params::ThreadIdParams>},
      {"groups.list", &groups_list},
      {"groups.create", &groups_create},
      {"groups.update", &groups_update},
      {"groups.delete", &groups_delete},
      {"groups.add", &groups_add},
      {"groups.remove", &groups_remove},
      {"agents.list", &agents_list},
      {"agents.save", &agents_save},
      {"agents.delete", &agents_delete},
      {"projects.list", &projects_list},
      {"projects.create", &projects_create},
      {"projects.files", &projects_files},
      {"settings.get", &settings_get},
      {"settings.set", &settings_set},
      {"models.list", &unavailable_with<params::ModelsListParams>},
      {"commands.list", &unavailable_with<params::CommandsListParams>},
      {"commands.run", &unavailable_with<params::CommandsRunParams>},
      {"servers.list", &unavailable},
      {"servers.kill", &unavailable_with<params::ServersKillParams>},
      {"schedules.list", &unavailable},
      {"schedules.save", &unavailable_with<params::ScheduleSaveParams>},
      {"schedules.delete", &unavailable_with<params::ScheduleIdParams>},
      {"schedules.enable", &unavailable_with<params::ScheduleEnableParams>},
      {"schedules.run", &unavailable_with<params::ScheduleIdParams>},
      {"schedules.preview", &unavailable_with<params::SchedulePreviewParams>},
      {"schedules.external", &unavailable},
      {"terminals.open", &unavailable_with<params::TerminalOpenParams>},
      {"terminals.list", &unavailable},
      {"terminals.attach", &unavailable_with<params::TerminalIdParams>},
      {"terminals.write", &unavailable_with<params::TerminalWriteParams>},
      {"terminals.resize", &unavailable_with<params::TerminalResizeParams>},
      {"terminals.kill", &unavailable_with<params::TerminalIdParams>},
      {"phone.status", &phone_status},
      {"phone.enable", &phone_enable},
      {"phone.disable", &phone_disable},
      {"phone.pair", &phone_pair},
      {"devices.revoke", &devices_revoke},
      {"attachments.upload", &attachments_upload},
      {"attachments.locateFile", &attachments_locate_file},
      {"attachments.locateFolder", &attachments_locate_folder},
  };
  return k_methods;
}

}  // namespace

std::optional<RpcError> check_compact_at(uint64_t tokens) {
  if (tokens >= k_min_compact_at && tokens <= k_max_compact_at) {
    return std::nullopt;
  }
  return make_error(zav_protocol::rpc::k_invalid_params,
                    fmt::format("compactAt must be between {} and {} tokens", k_min_compact_at,
                                k_max_compact_at));
}

// The readers of records in JSON values never carry a text position, so
// their text is the whole message.
RpcError invalid_params(const zav_core::Error& error) {
  return make_error(zav_protocol::rpc::k_invalid_params, error.one_line());
}

RpcError internal_error(const zav_core::Error& error) {
  return make_error(zav_protocol::rpc::k_internal_error, error.one_line());
}

net::awaitable<std::variant<types::Project, RpcError>> create_project(
    std::shared_ptr<state::AppState> state, params::ProjectCreateParams params) {
  const std::string_view trimmed = zav_core::utf8::trim(params.path);
  if (trimmed.empty()) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "path is required");
  }
  std::filesystem::path path = zav_import::util::expand_home(trimmed);
  if (!path.native().starts_with('/')) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "use an absolute path or ~/…");
  }
  auto check = [path, create = params.create_folder] { return project_folder(path, create); };
  auto checked = co_await state->blocking().run(std::move(check));
  if (!checked.ok()) {
    co_return internal_error(checked.error());
  }
  if (auto* refused = std::get_if<RpcError>(&*checked)) {
    co_return std::move(*refused);
  }
  auto op = [root = std::get<std::string>(std::move(*checked)), name = std::move(params.name)](
                Store& store) { return store.create_project(root, name); };
  auto project = co_await state->with_store(std::move(op));
  if (!project.ok()) {
    co_return internal_error(project.error());
  }
  co_return std::move(*project);
}

types::ProjectFiles list_dir(const std::string& root, size_t max_entries) {
  types::ProjectFiles out;
  out.root_path = root;
  if (root.find('\0') != std::string::npos) {
    return out;
  }
  process::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fd.valid() ? ::fdopendir(fd.get()) : nullptr,
                                          &::closedir);
  if (!dir) {
    return out;
  }
  (void)fd.release();  // the DIR owns it now
  out.exists = true;

  struct Listed {
    types::FileEntry entry;
    std::string key;  // the lower-cased name
  };
  std::vector<Listed> listed;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view raw = e->d_name;
    if (raw.starts_with('.')) {
      continue;
    }
    Listed item;
    item.entry.name = zav_core::utf8::lossy(raw);
    struct stat st {};
    // The entry's own status: a link to a folder is not a folder here.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.entry.is_dir = S_ISDIR(st.st_mode);
      if (S_ISREG(st.st_mode)) {
        item.entry.size = static_cast<uint64_t>(st.st_size);
      }
      const timespec modified = platform::modification_time(st);
      if (modified.tv_sec >= 0) {
        item.entry.modified_at =
            static_cast<int64_t>(modified.tv_sec) * 1000 + modified.tv_nsec / 1'000'000;
      }
    }
    item.key = zav_core::utf8::to_lower(item.entry.name);
    listed.push_back(std::move(item));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) {
      return a.entry.is_dir;
    }
    return a.key < b.key;
  });
  out.truncated = listed.size() > max_entries;
  for (size_t i = 0; i < listed.size() && i < max_entries; ++i) {
    out.entries.push_back(std::move(listed[i].entry));
  }
  return out;
}

net::awaitable<std::variant<types::Thread, RpcError>> thread(std::shared_ptr<state::AppState> state,
                                                             std::string id) {
  auto op = [id](Store& store) { return store.get_thread(id); };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (!found->has_value()) {
    co_return make_error(zav_protocol::rpc::k_not_found, fmt::format("no thread {}", id));
  }
  co_return std::move(**found);
}

std::vector<transcripts::FileStamp> data_files(const types::Thread& thread) {
  std::vector<transcripts::FileStamp> out;
  if (thread.session.path) {
    out.push_back(transcripts::stamp_file(*thread.session.path));
  }
  if (thread.imported_from) {
    out.push_back(transcripts::stamp_file(thread.imported_from->path + "-wal"));
    out.push_back(transcripts::stamp_file(thread.imported_from->path));
  }
  return out;
}

zav_protocol::live::TranscriptPage cut_page(
    const std::vector<zav_protocol::live::TranscriptItem>& items, std::optional<uint32_t> offset,
    std::optional<uint32_t> limit) {
  zav_protocol::live::TranscriptPage page;
  page.total = static_cast<uint32_t>(items.size());
  page.offset = std::min(offset.value_or(0), page.total);
  const uint32_t size = std::clamp<uint32_t>(limit.value_or(k_default_page), 1, k_max_page);
  const uint32_t end = static_cast<uint32_t>(
      std::min<uint64_t>(page.total, static_cast<uint64_t>(page.offset) + size));
  page.items.assign(items.begin() + page.offset, items.begin() + end);
  return page;
}

net::awaitable<Reply> transcript(std::shared_ptr<state::AppState> state,
                                 params::TranscriptParams params) {
  auto looked = co_await thread(state, params.thread_id);
  if (auto* error = std::get_if<RpcError>(&looked)) {
    co_return std::move(*error);
  }
  auto found = std::get<types::Thread>(std::move(looked));
  // Taken on every call, so a file that changed since it was cached is read again.
  transcripts::TranscriptKey key{found.id, found.updated_at, data_files(found)};
  transcripts::Transcript items = state->transcripts().lookup(key);
  if (!items) {
    if (!found.imported_from) {
      co_return make_error(zav_protocol::rpc::k_not_found, "thread has no readable source yet");
    }
    auto load = [found] { return importing::load_transcript(found); };
    auto loaded = co_await state->blocking().run(std::move(load));
    if (!loaded.ok()) {
      co_return internal_error(loaded.error());
    }
    items = std::make_shared<const std::vector<zav_protocol::live::TranscriptItem>>(
        std::move(loaded).value());
    state->transcripts().insert(std::move(key), items);
  }
  co_return to_result(cut_page(*items, params.offset, params.limit));
}

net::awaitable<Reply> thread_context(std::shared_ptr<state::AppState> state,
                                     std::string thread_id) {
  auto looked = co_await thread(state, std::move(thread_id));
  if (auto* error = std::get_if<RpcError>(&looked)) {
    co_return std::move(*error);
  }
  auto found = std::get<types::Thread>(std::move(looked));
  // No live session reports usage in this build.
  const std::optional<zav_protocol::live::ContextUsage> live_usage;
  std::optional<zav_protocol::live::ContextUsage> usage;
  if (found.imported_from) {
    auto load = [found] { return importing::load_context(found); };
    auto loaded = co_await state->blocking().run(std::move(load));
    // An unreadable session file only means the usage is not known from it.
    if (loaded.ok()) {
      usage = std::move(*loaded);
    }
  }
  if (!usage) {
    usage = live_usage;
  }
  if (!usage) {
    co_return Value(nullptr);
  }
  auto op = [found](Store& store) { return agent_model(store, found); };
  auto agent = co_await state->with_store(std::move(op));
  if (!agent.ok()) {
    co_return internal_error(agent.error());
  }
  co_return to_result(complete_window(std::move(*usage), live_usage, found, agent->model,
                                      window_choices(found.harness)));
}

std::optional<uint64_t> window_for(const std::vector<types::ModelChoice>& choices,
                                   const std::string& model) {
  const std::string_view name = short_name(model);
  auto chosen = std::find_if(choices.begin(), choices.end(),
                             [&](const types::ModelChoice& c) { return c.id == model; });
  if (chosen == choices.end()) {
    chosen = std::find_if(choices.begin(), choices.end(),
                          [&](const types::ModelChoice& c) { return short_name(c.id) == name; });
  }
  if (chosen != choices.end() && chosen->context) {
    return chosen->context;
  }
  return models::context_window(name);
}

zav_protocol::live::ContextUsage complete_window(
    zav_protocol::live::ContextUsage usage,
    const std::optional<zav_protocol::live::ContextUsage>& live, const types::Thread& thread,
    const std::optional<std::string>& agent_model, const std::vector<types::ModelChoice>& choices) {
  if (!usage.window && live && live->window) {
    usage.window = live->window;
  }
  if (!usage.window) {
    const auto& model = usage.model ? usage.model : thread.model ? thread.model : agent_model;
    if (model) {
      usage.window = window_for(choices, *model);
    }
  }
  if (thread.harness == types::Harness::claude &&
      ((agent_model && agent_model->find("[1m]") != std::string::npos) || usage.used > 200'000)) {
    usage.window = 1'000'000;
  }
  return usage;
}

net::awaitable<Reply> groups_changed(std::shared_ptr<state::AppState> state) {
  auto op = [](Store& store) { return store.list_groups(); };
  auto groups = co_await state->with_store(std::move(op));
  if (!groups.ok()) {
    co_return internal_error(groups.error());
  }
  state->broadcast(notify::groups_changed(*groups));
  co_return to_result(*groups);
}

net::awaitable<Reply> dispatch(std::shared_ptr<state::AppState> state, std::string method,
                               Value params) {
  // Matched whole and case-sensitively before the params are looked at.
  const auto& table = methods();
  const auto found = table.find(method);
  if (found == table.end()) {
    co_return make_error(zav_protocol::rpc::k_method_not_found,
                         fmt::format("unknown method {}", method));
  }
  co_return co_await found->second(std::move(state), method, std::move(params));
}

}  // namespace zavd::rpc
