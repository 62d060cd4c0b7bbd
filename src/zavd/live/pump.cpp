#include "zavd/live/pump.hpp"

#include "zav_core/log.hpp"
#include "zav_store/store.hpp"
#include "zavd/commands/commands_cache.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/record_wait.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace zavd::live {

namespace log = zav_core::log;
namespace types = zav_protocol::types;
namespace event = drivers::event;
using zav_protocol::live::LiveEvent;
using zav_protocol::live::TranscriptItem;

namespace {

constexpr std::string_view k_target = "zavd::live";
using runtime::use_nothrow;

// A "zav:" question is the daemon's own and outlives the turn.
bool is_daemon_question(const zav_protocol::live::Question& question) {
  return question.id.starts_with("zav:");
}

// One pump's view of its session; the methods handle one event kind each.
class Pump {
 public:
  Pump(std::shared_ptr<state::AppState> state, std::shared_ptr<LiveSession> session,
       net::any_io_executor ex, uint64_t generation)
      : m_state(std::move(state)),
        m_session(std::move(session)),
        m_ex(std::move(ex)),
        m_generation(generation) {}

  // False once the event ends the pump.
  bool handle(drivers::DriverEvent& ev) {
    const std::string key = m_session->thread_id();
    return std::visit([&](auto& e) { return on(key, e); }, ev);
  }

  // The end of the pump; `stopped` is signalled and `slot` given back.
  void finish(runtime::Watch<bool>::Sender& stopped, LiveRegistry::Slot& slot) {
    const std::string key = m_session->thread_id();
    registry().mark_released(key);
    bool mine = false;
    {
      auto s = m_session->lock();
      mine = own(*s);
      if (mine) {
        s->driver.reset();
        s->stopped.reset();
        s->in_turn = false;
        s->harness_queue.clear();
        s->live.questions.clear();
        if (s->live.owner == types::LiveOwner::driver) {
          s->live.owner = types::LiveOwner::none;
        }
      }
    }
    // The slot first: whoever waits for this stop to make room finds it free.
    slot.release();
    stopped.set(true);
    if (!mine) {
      return;
    }
    bool drop = false;
    {
      auto s = m_session->lock();
      const bool ownerless = s->live.owner == types::LiveOwner::none;
      const bool failed = s->live.status == types::ThreadStatus::failed;
      if (ownerless && !failed) {
        s->live.status = types::ThreadStatus::idle;
      }
      drop = ownerless && s->queue.empty() && !failed;
    }
    // A session that another took the key from speaks for the thread no more.
    if (!registry().displaced(key, *m_session)) {
      emit_state();
    }
    if (drop) {
      registry().remove_if_same(key, *m_session);
    }
    spawn_reimport(m_state, key, m_session->source(), m_ex);
  }

 private:
  LiveRegistry& registry() { return m_state->live(); }
  MonoTime now() const { return m_state->clock().monotonic(); }
  bool own(const SessionState& s) const { return s.driver && s.driver->generation == m_generation; }
  void emit_state() { emit(*m_state, LiveEvent{LiveEvent::State{m_session->status()}}); }

  bool on(const std::string&, event::SessionId& e) {
    if (own(*m_session->lock())) {
      m_session->set_session_id(std::move(e.key));
    }
    return true;
  }

  bool on(const std::string&, event::TurnStarted&) {
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      if (!s->in_turn) {
        s->turn_error.reset();
        s->last_reply.reset();
        s->turn_seq = 0;
        s->interrupted = false;
      }
      s->in_turn = true;
      s->live.status = types::ThreadStatus::running;
      s->last_activity = now();
    }
    emit_state();
    return true;
  }

  bool on(const std::string& key, event::Item& e) {
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      s->last_activity = now();
      if (const auto* reply = std::get_if<TranscriptItem::Assistant>(&e.item.body)) {
        s->last_reply = reply->text;
        s->turn_error.reset();
      } else if (const auto* notice = std::get_if<TranscriptItem::System>(&e.item.body)) {
        s->last_notice = notice->text;
      }
    }
    emit(*m_state, LiveEvent{LiveEvent::Item{key, std::move(e.item)}});
    return true;
  }

  bool on(const std::string& key, event::Partial& e) {
    const MonoTime t = now();
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      // A stored time later than now counts as too recent.
      if (s->last_partial && (*s->last_partial > t || t - *s->last_partial < k_partial_interval)) {
        return true;
      }
      s->last_partial = t;
    }
    emit(*m_state, LiveEvent{LiveEvent::Partial{key, e.kind, std::move(e.text)}});
    return true;
  }

  bool on(const std::string&, event::Queue& e) {
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      s->harness_queue = std::move(e.messages);
    }
    emit_state();
    return true;
  }

  bool on(const std::string& key, event::TurnEnded& e) {
    std::optional<drivers::Prompt> next;
    // The key to re-import under; none while it is pending.
    std::optional<std::string> thread_id;
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      // Read under the state lock: a start sets the thread's id before it
      // takes what is kept here under the same lock, so a turn that ends
      // while the start adopts the thread is re-imported once, here or there.
      thread_id = m_session->thread_id();
      if (is_pending_key(*thread_id)) {
        thread_id.reset();
        auto& unimported = s->unimported_turn;
        if (!unimported) {
          unimported.emplace();
        }
        if (e.last_record) {
          unimported->last_record = std::move(e.last_record);
        }
      }
      s->in_turn = false;
      ++s->turns;
      s->turn_seq = next_turn_seq();
      s->live.status = types::ThreadStatus::idle;
      std::erase_if(s->live.questions, [](const auto& q) { return !is_daemon_question(q); });
      s->last_activity = now();
      s->last_partial.reset();
      if (!e.no_dequeue && !s->queue.empty()) {
        next = std::move(s->queue.front());
        s->queue.pop_front();
      }
    }
    // Clients drop the turn's streaming text.
    emit(*m_state, LiveEvent{LiveEvent::Partial{key, types::PartialKind::assistant, ""}});
    if (next) {
      send_prompt(*m_state, *m_session, std::move(*next));
    }
    emit_state();
    if (thread_id) {
      spawn_reimport(m_state, *thread_id, m_session->source(), m_ex, std::move(e.last_record));
    }
    return true;
  }

  bool on(const std::string&, event::TurnError& e) {
    auto s = m_session->lock();
    if (own(*s)) {
      s->turn_error = std::move(e.text);
    }
    return true;
  }

  bool on(const std::string&, event::Context& e) {
    auto s = m_session->lock();
    if (own(*s)) {
      s->context = std::move(e.usage);
    }
    return true;
  }

  bool on(const std::string&, event::Commands& e) {
    if (own(*m_session->lock())) {
      m_state->commands().put(e.key, std::move(e.list));
    }
    return true;
  }

  bool on(const std::string&, event::Question& e) {
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      auto& questions = s->live.questions;
      std::erase_if(questions, [&](const auto& q) { return q.id == e.question.id; });
      questions.push_back(std::move(e.question));
      s->live.status = types::ThreadStatus::needs_input;
      s->last_activity = now();
    }
    emit_state();
    return true;
  }

  bool on(const std::string&, event::Grants& e) {
    if (!own(*m_session->lock())) {
      return true;
    }
    net::co_spawn(m_ex, save_grants(std::move(e.grants), m_session, m_state),
                  runtime::log_failure(k_target, "saving a chat's grants"));
    return true;
  }

  bool on(const std::string&, event::QuestionDone& e) {
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      auto& questions = s->live.questions;
      std::erase_if(questions, [&](const auto& q) { return q.id == e.id; });
      if (questions.empty() && s->live.status == types::ThreadStatus::needs_input) {
        s->live.status = s->in_turn ? types::ThreadStatus::running : types::ThreadStatus::idle;
      }
    }
    emit_state();
    return true;
  }

  bool on(const std::string&, event::Goal& e) {
    {
      auto s = m_session->lock();
      if (!own(*s)) {
        return true;
      }
      s->live.goal = std::move(e.goal);
    }
    emit_state();
    return true;
  }

  bool on(const std::string& key, event::TranscriptChanged&) {
    if (own(*m_session->lock())) {
      spawn_reimport(m_state, key, m_session->source(), m_ex);
    }
    return true;
  }

  bool on(const std::string& key, event::Exited& e) {
    if (!e.reason) {
      return false;
    }
    {
      auto s = m_session->lock();
      // A replaced driver's death says nothing about the session.
      if (!own(*s)) {
        return false;
      }
      s->live.status = types::ThreadStatus::failed;
      s->live.error = *e.reason;
    }
    log::warn(k_target, fmt::format("driver died: {}", *e.reason), {{"thread", key}});
    emit(*m_state,
         LiveEvent{LiveEvent::Item{key, TranscriptItem{TranscriptItem::System{std::move(*e.reason)},
                                                       m_state->clock().wall_ms()}}});
    return false;
  }

  std::shared_ptr<state::AppState> m_state;
  std::shared_ptr<LiveSession> m_session;
  net::any_io_executor m_ex;
  uint64_t m_generation;
};

}  // namespace

net::awaitable<void> pump_events(std::shared_ptr<state::AppState> state,
                                 std::shared_ptr<LiveSession> session,
                                 std::unique_ptr<drivers::EventReceiver> events,
                                 runtime::Watch<bool>::Sender stopped, LiveRegistry::Slot slot,
                                 uint64_t generation) {
  // The slot points into the registry, which the state owns. Locals make
  // the order explicit however the frame ends (even destroyed unfinished at
  // shutdown): the slot goes back first, the state is let go after it; the
  // order in which parameters die is not relied on.
  const auto keep_state = state;
  LiveRegistry::Slot held = std::move(slot);
  const auto ex = co_await net::this_coro::executor;
  Pump pump(state, session, ex, generation);
  while (true) {
    // Events already waiting are handled without a suspension each.
    auto ev = events->try_recv();
    if (!ev) {
      ev = co_await events->recv();
      if (!ev) {
        break;
      }
    }
    if (!pump.handle(*ev)) {
      break;
    }
  }
  pump.finish(stopped, held);
}

net::awaitable<void> save_grants(types::Grants grants, std::shared_ptr<LiveSession> session,
                                 std::shared_ptr<state::AppState> state) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (int attempt = 0; attempt < k_grants_tries; ++attempt) {
    std::string key = session->thread_id();
    if (is_pending_key(key)) {
      timer.expires_after(k_grants_retry);
      co_await timer.async_wait(use_nothrow);
      continue;
    }
    auto op = [key = std::move(key), grants = std::move(grants)](zav_core::store::Store& store) {
      return store.add_thread_grants(key, grants);
    };
    auto saved = co_await state->with_store(std::move(op));
    if (!saved.ok()) {
      log::warn(k_target, "saving a chat's grants: " + saved.error().one_line());
    }
    co_return;
  }
}

namespace {

void ask_reimport(const std::shared_ptr<state::AppState>& state, const std::string& key,
                  types::ImportSource source, const net::any_io_executor& ex) {
  // Turns that end while a re-import of their source waits to begin are
  // covered by it; a queue of one run per turn would only read the same
  // files again, each run waking every waiter on the import lock.
  if (!state->live().ask_reimport(source, key)) {
    return;
  }
  net::co_spawn(ex, reimport_after_turn(state, source),
                runtime::log_failure(k_target, "re-import after turn failed"));
}

net::awaitable<void> ask_reimport_once_written(std::shared_ptr<state::AppState> state,
                                               std::string key, types::ImportSource source,
                                               drivers::SessionRecord last_record) {
  const auto ex = co_await net::this_coro::executor;
  const std::string record_id = last_record.id;
  auto search = record_search(*state, source, std::move(last_record));
  if (!search) {
    ask_reimport(state, key, source, ex);
    co_return;
  }
  const auto ended = state->clock().monotonic();
  const auto first = co_await look_until(state, search, ended + k_record_wait, k_record_look);
  ask_reimport(state, key, source, ex);
  if (first != RecordSearch::Found::not_yet) {
    co_return;
  }
  // The clients were told of the turn without its end; they are told again
  // if it comes.
  log::warn(k_target,
            fmt::format("the turn's last record is not in its session file after {} ms; "
                        "re-imported without it, and watching for it",
                        k_record_wait.count()),
            {{"thread", key}, {"record", record_id}});
  const auto late = co_await look_until(state, search, ended + k_record_watch, k_record_late_look);
  if (late == RecordSearch::Found::written) {
    ask_reimport(state, key, source, ex);
  }
}

}  // namespace

void spawn_reimport(const std::shared_ptr<state::AppState>& state, const std::string& key,
                    types::ImportSource source, const net::any_io_executor& ex,
                    std::optional<drivers::SessionRecord> last_record) {
  if (is_pending_key(key)) {
    return;
  }
  if (!last_record) {
    ask_reimport(state, key, source, ex);
    return;
  }
  // Asked only once the record is in the file, so the run that covers this
  // thread reads the turn's end; the pump goes on meanwhile.
  net::co_spawn(ex, ask_reimport_once_written(state, key, source, std::move(*last_record)),
                runtime::log_failure(k_target, "re-import after turn failed"));
}

net::awaitable<void> reimport_after_turn(std::shared_ptr<state::AppState> state,
                                         types::ImportSource source) {
  std::vector<types::ImportSource> sources{source};
  importing::ImporterFor importers = state->live().importers();
  // Taken once the run holds the import lock: a turn ending after that
  // starts the next run, as this one may have read its file already.
  std::vector<std::string> covered;
  bool began = false;
  std::function<void()> started = [&] {
    began = true;
    covered = state->live().take_reimports(source);
  };
  try {
    // The reports go nowhere: a source that fails says so in "import.finished".
    co_await importing::run(state, std::move(sources), std::move(importers), std::move(started));
  } catch (const std::exception& e) {
    log::warn(k_target, fmt::format("re-import after turn failed: {}", e.what()));
  }
  if (!began) {
    // Failed before it began: the threads it was to cover must not keep the
    // next turn's re-import from starting.
    covered = state->live().take_reimports(source);
  }
  for (auto& thread_id : covered) {
    emit(*state, LiveEvent{LiveEvent::TranscriptChanged{std::move(thread_id)}});
  }
}

}  // namespace zavd::live
