/*
 * Builds the AppState in dependent steps and stops at the first that reports an error. The data
 * directory comes first, since the store and the token need it; the store precedes the registries
 * because the phone's device hashes and the compaction limits are read from it. Once the state
 * exists it is wired up: the driver starter, the sender for scheduled runs made by live_sender(),
 * and the terminals' event channel.
 */
#include "zavd/app/open_state.hpp"

#include "zav_core/paths.hpp"
#include "zav_store/store.hpp"
#include "zavd/attachments/attachments.hpp"
#include "zavd/commands/commands_cache.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/send.hpp"
#include "zavd/live/start.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/schedules/scheduler_state.hpp"
#include "zavd/terminals/terminals.hpp"
#include "zavd/transcripts/transcript_cache.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zavd::app {

using zav_core::Result;

namespace {

namespace net = boost::asio;
namespace params = zav_protocol::params;

// Scheduled runs reach their agents through the live sessions. The state is
// held weakly: it owns the scheduler that holds these.
schedules::RunSender live_sender(const std::shared_ptr<state::AppState>& shared) {
  // A shared_ptr in these callbacks would close a circle, state to scheduler to sender to state,
  // and the state would never be freed.
  std::weak_ptr<state::AppState> weak = shared;
  schedules::RunSender sender;
  sender.start = [weak](params::ThreadStartParams start) -> net::awaitable<Result<std::string>> {
    // `weak` lies in the lambda, not in the coroutine, so the sender must outlive the start of
    // this body. From here on the locked pointer keeps the state alive.
    auto state = weak.lock();
    if (!state) {
      co_return zav_core::Error("the daemon is stopping");
    }
    // A schedule's run keeps the text a client would read, not the kind.
    auto started = co_await live::start(std::move(state), std::move(start));
    if (!started.ok()) {
      co_return zav_core::Error(started.error().one_line());
    }
    co_return std::move(started).value().id;
  };
  sender.send = [weak](params::ThreadSendParams send) -> net::awaitable<zav_core::Status> {
    auto state = weak.lock();
    if (!state) {
      co_return zav_core::Error("the daemon is stopping");
    }
    auto sent = co_await live::send(std::move(state), std::move(send));
    if (!sent.ok()) {
      co_return zav_core::Error(sent.error().one_line());
    }
    co_return zav_core::ok();
  };
  return sender;
}

}  // namespace

Result<std::shared_ptr<state::AppState>> open_state(
    const std::filesystem::path& data_dir, runtime::BlockingPool& pool,
    std::shared_ptr<const zav_core::Clock> clock,
    std::shared_ptr<const zav_core::Environment> environment) {
  ZAV_TRY(zav_core::paths::ensure_data_dir(data_dir));
  ZAV_TRY_ASSIGN(auto store, zav_core::store::Store::open((data_dir / "zav.db").string(), clock));
  ZAV_TRY_ASSIGN(std::string token, state::settle_token(data_dir));

  state::Registries registries;
  registries.transcripts = std::make_shared<transcripts::TranscriptCache>();
  registries.terminals = std::make_shared<terminals::Terminals>(data_dir, environment, clock);
  ZAV_TRY_ASSIGN(auto hashes, store.device_token_hashes());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& h : hashes) {
    // Hash first, then device: both are strings, so a swap would still compile.
    pairs.emplace_back(std::move(h.token_hash), std::move(h.device_id));
  }
  registries.phone = std::make_shared<phone::PhoneState>(pairs);
  ZAV_TRY_ASSIGN(state::CompactLimits compact, state::read_compact_limits(store));
  registries.live =
      std::make_shared<live::LiveRegistry>(clock, importing::importers_reading(environment));
  registries.commands = std::make_shared<commands::CommandsCache>(data_dir);
  registries.schedules = std::make_shared<schedules::SchedulerState>();

  // Moves the store and the environment away, so whatever reads them directly has to stand above.
  // `clock` is copied, as prune() below still uses it.
  auto shared = std::make_shared<state::AppState>(data_dir, std::move(token), std::move(store),
                                                  pool, clock, std::move(environment),
                                                  std::move(registries), std::move(compact));
  shared->set_driver_starter(&drivers::start_driver);
  shared->schedules().set_sender(live_sender(shared));
  shared->terminals().set_events(shared->events().sender());
  ZAV_TRY(state::write_coordinator_files(*shared));
  // Comes last and gives no result: old attachments go once the steps that can fail are done.
  attachments::prune(*clock, data_dir / "attachments");
  return shared;
}

}  // namespace zavd::app
