// What the owner does to a running chat: threads.answer, threads.interrupt
// and threads.command. The live operations' errors say by
// their kind which refusal they are; the adapter answers them.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zavd/live/control.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/rpc/adapter.hpp"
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

net::awaitable<zav_core::Result<LiveStatus>> threads_answer(State state,
                                                            params::ThreadAnswerParams request) {
  co_return live::answer(*state, request);
}

net::awaitable<zav_core::Result<LiveStatus>> threads_interrupt(State state,
                                                               params::ThreadIdParams request) {
  co_return live::interrupt(*state, request.thread_id);
}

net::awaitable<zav_core::Result<LiveStatus>> threads_command(State state,
                                                             params::ThreadCommandParams request) {
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  live::EnsureDriver ensure = &live::ensure_driver;
  co_return co_await live::command(std::move(state), std::move(request), std::move(ensure));
}

}  // namespace

std::vector<Row> live_control_rows() {
  return {
      {"threads.answer", &method<threads_answer>},
      {"threads.interrupt", &method<threads_interrupt>},
      {"threads.command", &method<threads_command>},
  };
}

}  // namespace zavd::rpc
