// threads.start and threads.send: starting a conversation and feeding it;
// threads.holders and threads.closeElsewhere: the other programs that hold
// its session.
// Their operations' errors say by their kind which step refused; the adapter
// answers them.

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zavd/elsewhere/elsewhere.hpp"
#include "zavd/live/send.hpp"
#include "zavd/live/start.hpp"
#include "zavd/rpc/adapter.hpp"
#include "zavd/rpc/families.hpp"

#include <utility>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;

net::awaitable<zav_core::Result<zav_protocol::types::Thread>> start_thread(
    State state, params::ThreadStartParams request) {
  co_return co_await live::start(std::move(state), std::move(request));
}

net::awaitable<zav_core::Result<std::vector<zav_protocol::live::SessionHolder>>> thread_holders(
    State state, params::ThreadIdParams request) {
  co_return co_await elsewhere::holders(std::move(state), std::move(request.thread_id));
}

net::awaitable<zav_core::Result<zav_protocol::live::CloseElsewhereResult>> close_elsewhere(
    State state, params::ThreadIdParams request) {
  co_return co_await elsewhere::close_elsewhere(std::move(state), std::move(request.thread_id));
}

}  // namespace

std::vector<Row> feed_rows() {
  return {
      {"threads.start", &method<start_thread>},
      {"threads.send", &method<live::send>},
      {"threads.holders", &method<thread_holders>},
      {"threads.closeElsewhere", &method<close_elsewhere>},
  };
}

}  // namespace zavd::rpc
