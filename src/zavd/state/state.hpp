#pragma once
// AppState: the daemon's shared state, built once at start-up for every
// command and then shared by every task, route handler and RPC handler: the
// data directory, the daemon token, the one database handle, the
// notification channel, the import lock and the registries of the other
// subsystems. Nothing replaces it while the process runs.
//
// The database is used only through `with_store` (or a blocking call of the
// same kind): the store call runs on the state's own store thread under the
// store mutex, which is never held across a wait. Store calls are short and
// run one at a time anyway, so a thread of their own costs nothing and keeps
// them from queuing behind the slow jobs of the shared blocking pool (program
// probes, imports, file copies).
//
// The state knows the registries it holds only by name: the composition root
// (app) builds them and hands them in, so this module includes none of the
// modules that use it.

#include "protocol/rpc.hpp"
#include "protocol/shared_notification.hpp"
#include "protocol/stored.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zav_store/shared_store.hpp"
#include "zav_store/store.hpp"
#include "zavd/runtime/broadcast.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace zavd::commands {
class CommandsCache;
}
namespace zavd::drivers {
struct DriverOptions;
struct DriverHandle;
}  // namespace zavd::drivers
namespace zavd::live {
class LiveRegistry;
}
namespace zavd::phone {
class PhoneState;
}
namespace zavd::schedules {
class SchedulerState;
}
namespace zavd::terminals {
class Terminals;
}
namespace zavd::transcripts {
class TranscriptCache;
}

namespace zavd::state {

// The compaction limits drivers read when they start a harness: an agent's
// own limit, else the global one, else none.
struct CompactLimits {
  zav_protocol::types::DaemonSettings settings;
  std::map<std::string, uint64_t> agents;

  std::optional<uint64_t> for_agent(const std::optional<std::string>& agent_id) const;
};

inline constexpr size_t k_event_capacity = 4096;
// The notifications kept for the connections that have yet to read them are
// bounded by bytes too: 4,096 terminal output batches would be most of a
// gigabyte. A connection further behind skips what it missed, as one more
// than 4,096 behind does.
inline constexpr size_t k_event_bytes = 16 * 1024 * 1024;
// A kept notification's cost: its value and its text, about as large.
size_t notification_weight(const zav_protocol::rpc::SharedNotification& notification);

// Starts a harness's driver. The composition root sets `drivers::start_driver`;
// tests set a scripted driver that hands them both ends of its queues. Named
// by forward declaration only, as the drivers module includes this one.
using DriverStarter =
    std::function<zav_core::Result<drivers::DriverHandle>(drivers::DriverOptions)>;

// The other subsystems' registries, one of each, all set. Shared pointers so
// that whoever builds them fixes how they are destroyed, and AppState needs
// none of their definitions.
struct Registries {
  std::shared_ptr<transcripts::TranscriptCache> transcripts;
  std::shared_ptr<terminals::Terminals> terminals;
  std::shared_ptr<live::LiveRegistry> live;
  std::shared_ptr<phone::PhoneState> phone;
  std::shared_ptr<commands::CommandsCache> commands;
  std::shared_ptr<schedules::SchedulerState> schedules;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // Built once by the composition root (app::open_state); `pool` must
  // outlive the state.
  AppState(std::filesystem::path data_dir, std::string token, zav_core::store::Store store,
           runtime::BlockingPool& pool, std::shared_ptr<const zav_core::Clock> clock,
           std::shared_ptr<const zav_core::Environment> environment, Registries registries,
           CompactLimits compact);

  const std::filesystem::path& data_dir() const { return m_data_dir; }
  const std::string& token() const { return m_token; }
  runtime::BlockingPool& blocking() { return m_pool; }
  // The clock every part of the daemon reads time from; the store has the same.
  const zav_core::Clock& clock() const { return *m_clock; }
  // The environment variables the daemon was given; the daemon's own is the
  // live process environment.
  const zav_core::Environment& environment() const { return *m_environment; }
  // The same, shared, for what outlives a call (importers on the pool).
  const std::shared_ptr<const zav_core::Environment>& shared_environment() const {
    return m_environment;
  }

  // Runs `op(store)` on the store thread under the store mutex and completes
  // with its Result. An operation that throws fails alone: its transaction is
  // rolled back and the store stays usable for the next call.
  template <typename F>
  auto with_store(F op)
      -> boost::asio::awaitable<std::invoke_result_t<F&, zav_core::store::Store&>> {
    // Named, not a temporary inside the co_await: g++ 12 may destroy such
    // temporaries twice, which here would drop a reference to the state.
    auto job = [self = shared_from_this(), op = std::move(op)]() mutable {
      return self->call_store(op);
    };
    auto result = co_await m_store_lane.run(std::move(job));
    if (m_after_store_call) {
      co_await m_after_store_call();
    }
    co_return result;
  }

  // Tests only: awaited in the calling task after each `with_store` call, so
  // a test can land another writer's store call between two calls of one
  // operation. Set before the operations it watches start; unset in the
  // daemon.
  void set_after_store_call(std::function<boost::asio::awaitable<void>()> seam) {
    m_after_store_call = std::move(seam);
  }

  // Blocks until every store call already queued has run and posted its
  // result; no store call runs after. For the end of the program, once the
  // io_context has stopped: each queued call holds the state and its waiting
  // task, so otherwise the state (and the store thread) could outlive the
  // io_context those results go to. Never from the store thread.
  void finish_store_calls() { m_store_lane.finish_queued(); }

  // The same call for code that is already on a blocking thread (and for
  // start-up, before any task exists).
  template <typename F>
  auto call_store(F& op) -> std::invoke_result_t<F&, zav_core::store::Store&> {
    return m_store.call(op);
  }

  // Reloads the settings and the agents' limits in one store call.
  boost::asio::awaitable<zav_core::Status> refresh_compact_limits();
  // The same inside a store call (`store` is the one it was given): the
  // limits are read and installed under the store mutex, so two reloads
  // install in the order they read and an older read never replaces a newer
  // one. Leaves the limits as they were when the read fails.
  zav_core::Status reload_compact_limits(zav_core::store::Store& store);
  CompactLimits compact_limits() const;

  // Sends a notification to every subscribed connection; nobody listening is
  // not an error.
  void broadcast(zav_protocol::rpc::RpcNotification notification);
  // Whether a broadcast now would reach anyone.
  bool has_listeners() const { return m_events.has_receivers(); }
  runtime::Broadcast<zav_protocol::rpc::SharedNotification>& events() { return m_events; }

  // Held by an import run for the whole run, so runs never overlap.
  runtime::AsyncMutex& import_lock() { return m_import_lock; }

  // The parsed transcripts of the last threads read.
  transcripts::TranscriptCache& transcripts() { return *m_registries.transcripts; }

  phone::PhoneState& phone() { return *m_registries.phone; }
  live::LiveRegistry& live() { return *m_registries.live; }
  terminals::Terminals& terminals() { return *m_registries.terminals; }
  commands::CommandsCache& commands() { return *m_registries.commands; }
  schedules::SchedulerState& schedules() { return *m_registries.schedules; }

  // How live sessions start their drivers. Set once, before any session
  // starts (the composition root, or a test); read from any thread after.
  void set_driver_starter(DriverStarter starter) { m_start_driver = std::move(starter); }
  const DriverStarter& driver_starter() const { return m_start_driver; }

 private:
  std::filesystem::path m_data_dir;
  std::string m_token;
  zav_core::store::SharedStore m_store;
  // After the store: joined before the store closes.
  runtime::BlockingPool m_store_lane{1};
  runtime::BlockingPool& m_pool;
  std::shared_ptr<const zav_core::Clock> m_clock;
  std::shared_ptr<const zav_core::Environment> m_environment;
  runtime::AsyncMutex m_import_lock;
  runtime::Broadcast<zav_protocol::rpc::SharedNotification> m_events{
      k_event_capacity, k_event_bytes, &notification_weight};
  Registries m_registries;
  mutable std::shared_mutex m_compact_lock;
  CompactLimits m_compact;
  DriverStarter m_start_driver;
  std::function<boost::asio::awaitable<void>()> m_after_store_call;
};

// The daemon token: the trimmed content of `data_dir/token` when it holds at
// least 32 bytes, else 64 new lower-case hex digits written there privately.
// A new file is created exclusively, so processes starting together on a
// fresh data directory all end up with the token the file holds. A token
// file readable by others is tightened to 0600.
zav_core::Result<std::string> settle_token(const std::filesystem::path& data_dir);

// Reads the settings and the agents' own limits; the store's error on failure.
zav_core::Result<CompactLimits> read_compact_limits(zav_core::store::Store& store);

// The coordinator's folder "tavo" with its AGENTS.md and CLAUDE.md, and the
// built-in coordinator agent in the store.
zav_core::Status write_coordinator_files(AppState& state);

// The coordinator's instructions, written to both files.
extern const std::string_view k_coordinator_persona;

}  // namespace zavd::state
