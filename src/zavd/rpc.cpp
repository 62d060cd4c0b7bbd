/*
 * Answers RPC calls: dispatch looks the method name up in a fixed table and awaits its handler,
 * which returns either a JSON result or an RpcError. A typical handler reads the params into a
 * typed record, runs a closure on the store through with_store, and converts the outcome with
 * to_result. Params that cannot be read become invalid-params errors, and store failures become
 * internal errors. Group changes all end in groups_changed, which reads the list again, broadcasts
 * it and returns it as the reply. Methods without a subsystem here share the two unavailable
 * handlers.
 */
#include "zavd/rpc.hpp"

#include "protocol/notifications.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/stored.hpp"
#include "zav_core/store/calls.hpp"
#include "zav_core/store/store.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/doctor.hpp"
#include "zavd/importing.hpp"
#include "zavd/pairing.hpp"
#include "zavd/state.hpp"
#include "zavd/tailscale.hpp"

#include <fmt/format.h>

#include <map>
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

// The last member is left empty, so errors built here carry only a code and a message.
RpcError make_error(int32_t code, std::string message) {
  return RpcError{code, std::move(message), std::nullopt};
}

// The result value of a record, a list of records or an optional record.
template <typename T>
Reply to_result(const T& record) {
  // Conversion to JSON can throw. Catching it here turns the exception into an ordinary error
  // reply instead of letting it leave the handler's coroutine.
  try {
    return types::value_of(record);
  } catch (const Value::exception& e) {
    return make_error(zav_protocol::rpc::k_internal_error, e.what());
  }
}

// `threads.list` and `import.run` are the only methods that run without params.
template <typename P>
Result<P> parse_params_or_empty(const Value& value) {
  // Only null stands for absent params and gives a default P. Anything else, an empty object
  // included, goes through the reader and can be refused.
  if (value.is_null()) {
    return P{};
  }
  return P::from_value(value);
}

// The method name goes into the text, which is why each handler is passed the name it was called
// by.
RpcError not_available(std::string_view method) {
  return make_error(zav_protocol::rpc::k_not_supported,
                    fmt::format("{} is not available in this build", method));
}

// Tests a trimmed view only; callers pass the text on untrimmed, so " Work " is accepted and
// reaches the store with its blanks.
bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

// ---- Methods whose subsystem is not in this build ------------------------

// Reads the params exactly as the finished method will, so that clients see
// the same -32602 answers now as later.
template <typename P>
net::awaitable<Reply> unavailable_with(State, std::string_view method, Value value) {
  auto read = P::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Only params that were read without error get this far, so a malformed call is answered as
  // invalid params and not as unavailable.
  co_return not_available(method);
}

// Used for table entries that have no params type. Whatever was sent is ignored, so the answer
// depends on the method name alone.
net::awaitable<Reply> unavailable(State, std::string_view method, Value) {
  co_return not_available(method);
}

// ---- Daemon and threads ---------------------------------------------------

net::awaitable<Reply> hello(State, std::string_view, Value) {
  // The table holds this entry so that a hello arriving through dispatch gets this refusal and not
  // "unknown method".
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
  // The importer lookup is handed over as a callable, so the import code gets its importers from
  // the caller.
  importing::ImporterFor importer_for = &zav_import::by_kind;
  types::ImportReport report;
  // The outcome is stored without an ok check, so apart from unreadable params the only error
  // reply from here is a failed conversion to JSON.
  report.sources =
      co_await importing::run(std::move(state), std::move(read->sources), std::move(importer_for));
  co_return to_result(report);
}

net::awaitable<Reply> threads_list(State state, std::string_view, Value value) {
  auto read = parse_params_or_empty<params::ThreadsListParams>(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // The filter can be moved into the closure because nothing after the store call needs it.
  // Handlers that name an id in a later error copy it instead.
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
  auto op = [id = read->thread_id](Store& store) { return store.get_thread(id); };
  auto thread = co_await state->with_store(std::move(op));
  if (!thread.ok()) {
    co_return internal_error(thread.error());
  }
  // Two layers are unwrapped here: the Result says whether the store call worked, and the optional
  // inside says whether the thread exists. Both must hold before the double dereference below.
  if (!thread->has_value()) {
    co_return make_error(zav_protocol::rpc::k_not_found,
                         fmt::format("no thread {}", read->thread_id));
  }
  co_return to_result(**thread);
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
  // Shared by update, delete and add, so that the three word a missing group alike.
  return make_error(zav_protocol::rpc::k_not_found, fmt::format("no group {}", id));
}

net::awaitable<Reply> groups_create(State state, std::string_view, Value value) {
  auto read = params::GroupCreateParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // This must come before the closure below, which moves the whole record out of read.
  if (blank(read->name)) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "a group needs a name");
  }
  // Created and filled under one hold of the store mutex.
  auto op = [group = std::move(*read)](Store& store) {
    return zav_core::store::create_group_with_threads(store, group);
  };
  // Only success is looked at. The reply is the full list from groups_changed and not the new
  // group by itself.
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
  // The name is optional in an update. Leaving it out passes, for instance when only the pinned
  // flag changes, but a name that is sent must not be blank.
  if (read->name && blank(*read->name)) {
    co_return make_error(zav_protocol::rpc::k_invalid_params, "a group needs a name");
  }
  // The record is copied because its group id is needed again for the not-found answer.
  auto op = [update = *read](Store& store) {
    return store.update_group(update.group_id, update.name, update.pinned);
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  // A false value means that no group has this id. Returning here skips groups_changed, so clients
  // get no broadcast for a change that did not happen.
  if (!*found) {
    co_return no_group(read->group_id);
  }
  co_return co_await groups_changed(std::move(state));
}

net::awaitable<Reply> groups_delete(State state, std::string_view, Value value) {
  auto read = params::GroupIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // The id is copied into the closure, as the error for a missing group still names it.
  auto op = [id = read->group_id](Store& store) { return store.delete_group(id); };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (!*found) {
    co_return no_group(read->group_id);
  }
  co_return co_await groups_changed(std::move(state));
}

net::awaitable<Reply> groups_add(State state, std::string_view, Value value) {
  auto read = params::GroupAddParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // All thread ids go to the store in one call, so they are handled within one closure and not in
  // separate turns.
  auto op = [add = *read](Store& store) {
    return store.add_to_group(add.group_id, add.thread_ids);
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (!*found) {
    co_return no_group(read->group_id);
  }
  co_return co_await groups_changed(std::move(state));
}

// Takes a thread id and no group id. There is therefore no missing-group answer, and any store
// call that succeeds leads to a broadcast, whatever value it returned.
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
  // The limit is optional: an agent without one skips the range check. The check runs before the
  // store call, so a refused limit leaves nothing saved.
  if (read->compact_at) {
    if (auto refused = check_compact_at(*read->compact_at)) {
      co_return std::move(*refused);
    }
  }
  auto op = [agent = std::move(*read)](Store& store) { return store.save_agent(agent); };
  auto saved = co_await state->with_store(std::move(op));
  if (!saved.ok()) {
    co_return internal_error(saved.error());
  }
  // The agent stays stored when this fails; the old limits stay in force
  // until a later refresh.
  auto refreshed = co_await state->refresh_compact_limits();
  if (!refreshed.ok()) {
    co_return internal_error(refreshed.error());
  }
  // The reply is the store's returned value and not the params, which were moved into the closure.
  co_return to_result(*saved);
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
  // The store call worked but matched no agent. This is a not-found error, unlike the internal
  // error above.
  if (!*deleted) {
    co_return make_error(zav_protocol::rpc::k_not_found, "no such agent");
  }
  // Success has no record to return, so the result is an explicit JSON null.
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

// The lookup is here; the folder listing is not in this build yet, so a
// known project answers -32011 after it.
net::awaitable<Reply> projects_files(State state, std::string_view method, Value value) {
  auto read = params::ProjectFilesParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // The closure reduces the lookup to a yes or no, since only the project's existence matters
  // here. A store failure still travels as an error and is not taken for "not found".
  auto op = [id = read->project_id](Store& store) -> Result<bool> {
    std::optional<std::string> root;
    auto looked = store.project_root(id, root);
    if (!looked.ok()) {
      return std::move(looked).error();
    }
    return root.has_value();
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (!*found) {
    co_return make_error(zav_protocol::rpc::k_not_found,
                         fmt::format("no project {}", read->project_id));
  }
  co_return not_available(method);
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
  // Same range rule as for an agent's own limit, checked before anything is stored.
  if (read->compact_at) {
    if (auto refused = check_compact_at(*read->compact_at)) {
      co_return std::move(*refused);
    }
  }
  // One copy serves the store call, the broadcast and the reply, so all three carry the same
  // values. The settings are not read back from the store.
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
  // Reached only after both the store call and the refresh succeeded, so clients hear of settings
  // whose limits are already in force.
  state->broadcast(notify::settings_changed(settings));
  co_return to_result(settings);
}

// ---- Phone access ---------------------------------------------------------------

net::awaitable<Reply> phone_status(State state, std::string_view, Value) {
  // Failures here are internal errors, unlike those of enable and disable below. The handler is
  // also called directly after a device is revoked.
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
    // The code differs from internal_error on purpose: a client can show this text to the owner as
    // the reason for the refusal.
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
  // There is no failure branch, because the code is converted directly to the result.
  auto code = co_await phone::pair(std::move(state));
  co_return to_result(code);
}

net::awaitable<Reply> devices_revoke(State state, std::string_view, Value value) {
  auto read = params::DeviceIdParams::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // The state and the id are copied for the call because both are used again below, the id in the
  // error text and the state for the status reply.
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
  // The handler is called directly and not through dispatch. It ignores the method name and the
  // params, so empty ones will do.
  co_return co_await phone_status(std::move(state), {}, std::move(none));
}

// ---- The method table ---------------------------------------------------------

const std::map<std::string_view, Handler>& methods() {
  // Built once, on the first call, and constant from then on, so concurrent calls can read it
  // without a lock. The keys are views, which is sound because they point at string literals; a
  // key made from a temporary string would dangle. Names must be unique, since a map keeps only
  // one entry per key. Each handler has to match the Handler signature, even when it ignores some
  // of the arguments.
  static const std::map<std::string_view, Handler> k_methods = {
      {"hello", &hello},
      {"doctor", &doctor_report},
      {"import.run", &import_run},
      {"threads.list", &threads_list},
      {"threads.get", &threads_get},
      {"threads.transcript", &unavailable_with<params::TranscriptParams>},
      {"threads.context", &unavailable_with<params::ThreadIdParams>},
      {"threads.resumeCommand", &unavailable_with<params::ThreadIdParams>},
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
      {"projects.create", &unavailable_with<params::ProjectCreateParams>},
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
      {"attachments.upload", &unavailable_with<params::AttachmentUploadParams>},
      {"attachments.locateFile", &unavailable_with<params::LocateFileParams>},
      {"attachments.locateFolder", &unavailable_with<params::LocateFolderParams>},
  };
  return k_methods;
}

}  // namespace

std::optional<RpcError> check_compact_at(uint64_t tokens) {
  // Both bounds are allowed values. An empty optional means accepted, so callers return the error
  // only when there is one.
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

// For failures that are not the caller's doing, such as a store call that went wrong. The error's
// one-line text becomes the message sent to the client.
RpcError internal_error(const zav_core::Error& error) {
  return make_error(zav_protocol::rpc::k_internal_error, error.one_line());
}

// Call this after a group change has succeeded. The list is read in a store call of its own, so it
// can already include another client's change made in between. If this read fails, the caller gets
// an error and nobody is notified, but the change itself stays stored.
net::awaitable<Reply> groups_changed(std::shared_ptr<state::AppState> state) {
  auto op = [](Store& store) { return store.list_groups(); };
  auto groups = co_await state->with_store(std::move(op));
  if (!groups.ok()) {
    co_return internal_error(groups.error());
  }
  // The broadcast and the reply come from the same list, so the caller and the other clients see
  // the same state.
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
  // The handler receives only a view of the method name. Awaiting it here keeps this coroutine's
  // own copy of the string alive until the handler is done; handing the handler off without
  // waiting would leave that view dangling.
  co_return co_await found->second(std::move(state), method, std::move(params));
}

}  // namespace zavd::rpc
