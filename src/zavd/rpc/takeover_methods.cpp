// threads.takeover and threads.release: handing a thread to a terminal and
// back. The live operations' errors say by their kind which refusal they
// are; the adapter answers them.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zavd/live/takeover.hpp"
#include "zavd/rpc/adapter.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
net::awaitable<zav_core::Result<zav_protocol::types::TerminalInfo>> threads_takeover(
    State state, params::ThreadTakeoverParams request) {
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  auto taking = live::takeover(std::move(state), std::move(request.thread_id), request.cols,
                               request.rows, request.force.value_or(false));
  co_return co_await std::move(taking);
}

net::awaitable<zav_core::Result<zav_protocol::live::LiveStatus>> threads_release(
    State state, params::ThreadIdParams request) {
  auto releasing = live::release(std::move(state), std::move(request.thread_id));
  co_return co_await std::move(releasing);
}

}  // namespace

std::vector<Row> takeover_rows() {
  return {
      {"threads.takeover", &method<threads_takeover>},
      {"threads.release", &method<threads_release>},
  };
}

}  // namespace zavd::rpc
