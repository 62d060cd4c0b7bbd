#pragma once
// The owner's schedules: reading, saving, deleting, pausing and resuming
// them, and telling everyone (the schedule loop and every client) that they
// changed. The clients' schedules.* methods and the coordinator's schedule
// tools both call these.
//
// Each operation runs in its caller's task and makes its checks and its
// write in one blocking store call, on the row as it stands then: a save
// cannot bring back a schedule deleted meanwhile, and a resume counts its
// next run from the timetable it writes it for. No lock is held across a
// wait. A refused call changes nothing. Errors are `zav_core::Error`s whose kind is invalid
// for a refused value (-32602 on the wire), not found for a schedule, thread
// or agent that is not there (-32004), and none for a failed store call
// (-32603, its text and causes).

#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zav_core/result.hpp"
#include "zav_store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::schedules {

using State = std::shared_ptr<state::AppState>;
template <typename T>
using Task = boost::asio::awaitable<zav_core::Result<T>>;

// The schedule `id`, decorated; "no schedule {id}" (not found) when there is
// none.
Task<zav_protocol::types::Schedule> get(State state, std::string id);

// Every schedule, decorated, in the store's order: enabled ones first, then
// those with a next run, by next run, then by creation time.
Task<std::vector<zav_protocol::types::Schedule>> list(State state);

// Checks `params` (the first failing check answers), stores the schedule
// (new without an id; else the schedule with that id, which must exist and
// keeps its runs and creation time), tells everyone and gives it back as
// stored. When the read-back fails the schedule stays saved. With
// `expected`, an edit made from that reading of the schedule, the save is
// refused as busy, and nothing written, when the owner's side of the stored
// schedule no longer matches it (another writer landed since the reading).
Task<zav_protocol::types::Schedule> save(
    State state, zav_protocol::params::ScheduleSaveParams params,
    std::optional<zav_protocol::types::Schedule> expected = std::nullopt);

// Deletes the schedule `id` and tells everyone; "no schedule {id}" (not
// found, nobody told) when there was none. A run in flight goes on.
boost::asio::awaitable<zav_core::Status> remove(State state, std::string id);

// Pauses (no next run, the end reason kept) or resumes (the next run counted
// from now, the end reason and failure streak cleared) a schedule, tells
// everyone and gives it back.
Task<zav_protocol::types::Schedule> enable(State state,
                                           zav_protocol::params::ScheduleEnableParams params);

// Wakes the schedule loop, then sends "schedules.changed" with the whole list
// to every client; a list that cannot be read sends nothing. Never fails and
// never waits for the loop.
boost::asio::awaitable<void> notify_changed(State state);

// `schedule` with its summary and current thread title filled in; for use
// inside the store call that read it. A thread that is gone, or cannot be
// read, leaves the title none.
zav_protocol::types::Schedule decorate(zav_core::store::Store& store,
                                       zav_protocol::types::Schedule schedule);

}  // namespace zavd::schedules
