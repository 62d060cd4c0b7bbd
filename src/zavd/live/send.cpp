#include "zavd/live/send.hpp"

#include "protocol/rpc.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"
#include "zavd/harnesses/harnesses.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/coordinator.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/prompt.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace types = zav_protocol::types;
namespace rpc = zav_protocol::rpc;
using zav_protocol::live::LiveEvent;
using zav_protocol::live::LiveStatus;
using zav_protocol::live::TranscriptItem;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_copilot(std::string_view word) {
  constexpr std::string_view k_word = "copilot";
  if (word.size() != k_word.size()) {
    return false;
  }
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != k_word[i]) {
      return false;
    }
  }
  return true;
}

enum class Delivery { steer, follow_up, queue };

// Where a message goes while a turn runs.
Delivery delivery(std::optional<types::SendMode> mode, const Capabilities& driver) {
  if (mode && *mode == types::SendMode::steer) {
    return driver.can_steer ? Delivery::steer : Delivery::queue;
  }
  return driver.can_follow_up ? Delivery::follow_up : Delivery::queue;
}

// Stores a given model as the thread's pick, or reads the stored pick, and
// switches the session's driver to it when it differs from the model last
// switched to; answers the pick, none when neither is there. The switch is
// made inside the same store call: store calls run one at a time, so
// concurrent sends switch the driver in the order their picks were stored
// and read, and the driver ends on the stored pick. A stored pick whose
// provider is refused is answered without a switch.
boost::asio::awaitable<Result<std::optional<std::string>>> apply_model(
    std::shared_ptr<state::AppState> state, std::shared_ptr<LiveSession> session,
    std::string thread_id, std::optional<std::string> given) {
  std::optional<std::string> target;
  if (given) {
    std::string trimmed(zav_core::utf8::trim(*given));
    if (!trimmed.empty()) {
      if (auto refused = check_model_provider(trimmed)) {
        co_return *refused;
      }
      target = std::move(trimmed);
    }
  }
  auto op = [thread_id, target,
             session](zav_core::store::Store& store) -> Result<std::optional<std::string>> {
    std::optional<std::string> pick = target;
    if (pick) {
      ZAV_TRY(store.set_model_pick(thread_id, *pick));
    } else {
      ZAV_TRY(store.thread_model_pick(thread_id, pick));
    }
    if (pick && !check_model_provider(*pick)) {
      // The state lock inside a store call: nothing waits for the store
      // while holding a session's lock.
      auto s = session->lock();
      if (s->driver && s->model != pick) {
        s->driver->commands.send(drivers::command::SetModel{*pick});
        s->model = pick;
      }
    }
    return pick;
  };
  auto pick = co_await state->with_store(std::move(op));
  if (!pick.ok()) {
    co_return pick.error().as_failure();
  }
  co_return std::move(pick).value();
}

boost::asio::awaitable<bool> is_coordinator_thread(std::shared_ptr<state::AppState> state,
                                                   std::optional<std::string> agent_id) {
  if (!agent_id) {
    co_return false;
  }
  auto op = [](zav_core::store::Store& store) -> zav_core::Result<std::optional<std::string>> {
    std::optional<std::string> id;
    ZAV_TRY(store.coordinator_id(id));
    return id;
  };
  // A lookup that fails treats the thread as an ordinary one.
  auto coordinator = co_await state->with_store(std::move(op));
  co_return coordinator.ok() && *coordinator == agent_id;
}

}  // namespace

std::optional<Error> check_model_provider(std::string_view model) {
  const std::string_view provider = model.substr(0, model.find_first_of(":/"));
  size_t start = 0;
  for (size_t i = 0; i <= provider.size(); ++i) {
    if (i == provider.size() || !is_ascii_alnum(provider[i])) {
      if (is_copilot(provider.substr(start, i - start))) {
        return Error::invalid("Copilot is disabled in ZAV. Choose another model provider.");
      }
      start = i + 1;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<LiveStatus>> send(std::shared_ptr<state::AppState> state,
                                                zav_protocol::params::ThreadSendParams params) {
  std::vector<std::string> attachments = params.attachments.value_or(std::vector<std::string>{});
  ZAV_CO_TRY_ASSIGN(drivers::Prompt prompt,
                    co_await build_prompt(state, params.text, std::move(attachments)));

  ZAV_CO_TRY_ASSIGN(types::Thread thread, co_await load_thread(state, params.thread_id));
  // Held until the prompt is handed over: an idle driver found or started
  // now is not stopped to make room for another start in between.
  const auto claim = state->live().claim(thread.id);
  if (thread.session.profile && thread.session.profile->starts_with("varne:")) {
    co_return Error::not_supported("Varne-only chats have no harness session to continue");
  }
  const auto source = harnesses::harness_info(thread.harness).import_source;
  if (!source || thread.harness == types::Harness::gemini ||
      thread.harness == types::Harness::cursor || thread.harness == types::Harness::shell) {
    co_return Error::not_supported(
        fmt::format("chatting with {} threads arrives in a later phase; use the "
                    "terminal",
                    harness_name(thread.harness)));
  }

  ZAV_CO_TRY_ASSIGN(std::shared_ptr<LiveSession> session,
                    co_await ensure_driver(state, thread, *source, params.force == true));

  auto model = co_await apply_model(state, session, thread.id, params.model);
  if (!model.ok()) {
    co_return std::move(model).error();
  }
  if (model.value()) {
    if (auto refused = check_model_provider(*model.value())) {
      co_return *refused;
    }
  }

  if (co_await is_coordinator_thread(state, thread.agent_id)) {
    std::string text = std::move(prompt.text);
    prompt.text = co_await context_block(state, std::move(text), params.context);
  }

  Capabilities driver;
  bool in_turn = false;
  {
    auto s = session->lock();
    // A driver told to stop just before the claim was taken takes no prompt.
    if (!s->driver || s->driver->stopping) {
      co_return Error::process_failed("the driver stopped; try again");
    }
    driver = Capabilities{s->driver->can_steer, s->driver->can_follow_up, s->driver->echoes_prompt};
    in_turn = s->in_turn;
  }

  if (!in_turn) {
    send_prompt(*state, *session, std::move(prompt));
  } else {
    const Delivery choice = delivery(params.mode, driver);
    std::optional<drivers::DriverCommand> command;
    if (choice == Delivery::steer) {
      command = drivers::command::Steer{prompt};
    } else if (choice == Delivery::follow_up) {
      command = drivers::command::FollowUp{prompt};
    }
    bool handed = false;
    bool echoes = false;
    bool turn_over = false;
    {
      auto s = session->lock();
      if (!s->in_turn && s->driver) {
        // The turn ended since it was looked at, and its end found the queue
        // empty: a message queued now would wait for a turn that never comes.
        turn_over = true;
      } else if (!command || !s->driver) {
        s->queue.push_back(std::move(prompt));
      } else {
        // A closed queue loses the message; the pump reports the driver's end.
        s->driver->commands.send(std::move(*command));
        handed = true;
        echoes = s->driver->echoes_prompt;
      }
    }
    if (turn_over) {
      send_prompt(*state, *session, std::move(prompt));
    } else if (handed && !echoes) {
      emit(*state, LiveEvent{LiveEvent::Item{session->thread_id(),
                                             TranscriptItem{TranscriptItem::User{prompt.text},
                                                            state->clock().wall_ms()}}});
    }
  }

  emit(*state, LiveEvent{LiveEvent::State{session->status()}});
  co_return session->status();
}

}  // namespace zavd::live
