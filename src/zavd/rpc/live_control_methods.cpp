// What the owner does to a running chat: threads.answer, threads.interrupt
// and threads.command. The live operations choose their own JSON-RPC errors,
// which these rows pass on unchanged.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zav_store/store.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/control.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_protocol::live::LiveStatus;
using zav_protocol::rpc::RpcError;

template <typename T>
Reply reply_of_live(const live::RpcResult<T>& outcome) {
  if (const RpcError* refused = live::failure(outcome)) {
    return *refused;
  }
  try {
    return zav_protocol::types::value_of(std::get<T>(outcome));
  } catch (const zav_protocol::json::Value::exception& e) {
    return RpcError{zav_protocol::rpc::k_internal_error, e.what(), std::nullopt};
  }
}

// The row of a live operation taking params record `P`.
template <typename P, auto handler>
net::awaitable<Reply> live_method(State state, std::string_view, zav_protocol::json::Value value) {
  auto read = P::from_value(value);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  P request = std::move(read).value();
  auto outcome = co_await handler(std::move(state), std::move(request));
  co_return reply_of_live(outcome);
}

// The thread's session with a driver, started with the thread's own folder,
// session and grants when it has none. A thread a terminal holds is refused.
net::awaitable<live::RpcResult<std::shared_ptr<live::LiveSession>>> driver_for(
    State state, types::Thread thread, types::ImportSource source, bool) {
  auto session = state->live().get_or_insert(thread.id, source);
  if (session->lock()->live.owner == types::LiveOwner::terminal) {
    co_return live::busy("this session is open in a terminal; return it to chat first");
  }
  live::PrepareAttach prepare =
      [state, thread]() -> net::awaitable<live::RpcResult<drivers::DriverOptions>> {
    drivers::DriverOptions options;
    options.harness = thread.harness;
    options.session = thread.session;
    options.profile = thread.session.profile;
    options.cwd = live::pick_cwd({thread.cwd});
    auto read = [id = thread.id, agent_id = thread.agent_id](zav_core::store::Store& store)
        -> zav_core::Result<std::pair<types::Grants, std::optional<types::Agent>>> {
      std::optional<types::Agent> agent;
      if (agent_id) {
        auto found = store.get_agent(*agent_id);
        if (!found.ok()) {
          return std::move(found).error();
        }
        agent = std::move(*found);
      }
      auto grants = store.thread_grants(id);
      if (!grants.ok()) {
        return std::move(grants).error();
      }
      return std::pair{std::move(*grants), std::move(agent)};
    };
    auto stored = co_await state->with_store(std::move(read));
    if (!stored.ok()) {
      co_return live::internal_error(stored.error());
    }
    options.grants = std::move(stored->first);
    options.autonomy = stored->second ? stored->second->autonomy : 3;
    options.compact = drivers::CompactSource{
        stored->second ? std::optional(stored->second->id) : std::nullopt, state};
    co_return options;
  };
  auto attached = co_await live::ensure_attached(state, session, std::move(prepare));
  if (const RpcError* failed = live::failure(attached)) {
    if (!session->lock()->driver) {
      state->live().remove_if_same(thread.id, *session);
    }
    co_return *failed;
  }
  if (std::get<live::Attached>(attached).started) {
    state->live().mark_released(thread.id);
  }
  co_return session;
}

net::awaitable<live::RpcResult<LiveStatus>> threads_answer(State state,
                                                           params::ThreadAnswerParams request) {
  co_return live::answer(*state, request);
}

net::awaitable<live::RpcResult<LiveStatus>> threads_interrupt(State state,
                                                              params::ThreadIdParams request) {
  co_return live::interrupt(*state, request.thread_id);
}

net::awaitable<live::RpcResult<LiveStatus>> threads_command(State state,
                                                            params::ThreadCommandParams request) {
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  live::EnsureDriver ensure = &driver_for;
  co_return co_await live::command(std::move(state), std::move(request), std::move(ensure));
}

}  // namespace

std::vector<Row> live_control_rows() {
  return {
      {"threads.answer", &live_method<params::ThreadAnswerParams, threads_answer>},
      {"threads.interrupt", &live_method<params::ThreadIdParams, threads_interrupt>},
      {"threads.command", &live_method<params::ThreadCommandParams, threads_command>},
  };
}

}  // namespace zavd::rpc
