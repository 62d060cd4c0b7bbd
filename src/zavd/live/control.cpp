/*
 * Acts on a running thread for the client: answers a driver's question, interrupts a turn, or runs
 * a slash command. Answers and interrupts need a session that is already live, change it and queue
 * the driver command under one state lock, then send the new state once the lock is released. A
 * slash command may first start a driver: it is parsed, checked against the thread's harness, and
 * queued after the ensure step has given a session. For claude's "/add-dir" the folder is resolved
 * and stored as a grant before that, and the driver gets the resolved path.
 */
#include "zavd/live/control.hpp"

#include "zav_core/utf8.hpp"
#include "zav_import/util.hpp"
#include "zav_store/store.hpp"
#include "zavd/harnesses/harnesses.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace types = zav_protocol::types;
namespace params = zav_protocol::params;
namespace rpc = zav_protocol::rpc;
namespace utf8 = zav_core::utf8;
namespace fs = std::filesystem;
using zav_protocol::live::LiveEvent;
using zav_protocol::live::LiveStatus;
using zav_protocol::live::TranscriptItem;

namespace {

Error not_found(std::string message) { return Error::not_found(std::move(message)); }

Error not_supported(std::string message) { return Error::not_supported(std::move(message)); }

Error driver_gone() { return Error::process_failed("the driver stopped; try again"); }

// The command's name and its arguments.
struct Parsed {
  std::string name;
  std::string args;
};

// "/name args" of one line; none for anything else.
std::optional<Parsed> parse_command(std::string_view text) {
  const std::string_view line = utf8::trim(text);
  // Checked after trimming, so a trailing newline does no harm while one inside the text refuses
  // it. A lone "/" is too short.
  if (line.size() < 2 || line.front() != '/' || line.find_first_of("\r\n") != line.npos) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(1);
  size_t pos = 0;
  // Walks by code point, so a multi-byte Unicode space ends the name as well. "/add-dir  ~/x "
  // gives the name "add-dir" and the args "~/x".
  while (pos < rest.size()) {
    const utf8::Unit unit = utf8::decode(rest, pos);
    if (unit.ok && utf8::is_space(unit.code_point)) {
      return Parsed{std::string(rest.substr(0, pos)),
                    std::string(utf8::trim(rest.substr(pos + unit.length)))};
    }
    pos += unit.length;
  }
  return Parsed{std::string(rest), std::string()};
}

// Resolves "/add-dir"'s folder on the blocking pool and adds it to the
// thread's grants; gives the canonical path.
net::awaitable<Result<std::string>> grant_folder(std::shared_ptr<state::AppState> state,
                                                 types::Thread thread, std::string args) {
  // Capturing by reference holds because this coroutine, which owns both values, stays suspended
  // until the pool has run the call.
  auto resolve = [&thread, &args] { return add_dir(thread, args); };
  // The pool's own failure is one of kind failure, so it stays -32603 at the
  // edge while the folder's refusals keep their kind.
  ZAV_CO_TRY_ASSIGN(std::string folder, co_await state->blocking().run(std::move(resolve)));
  auto op = [id = thread.id, folder](zav_core::store::Store& store) {
    return store.add_thread_grants(id, types::Grants{{folder}, {}});
  };
  auto granted = co_await state->with_store(std::move(op));
  if (!granted.ok()) {
    co_return granted.error().as_failure();
  }
  co_return folder;
}

}  // namespace

Result<LiveStatus> answer(state::AppState& state, const params::ThreadAnswerParams& params) {
  auto session = state.live().get(params.thread_id);
  if (!session) {
    return not_found("this thread isn't running any more");
  }
  {
    auto s = session->lock();
    auto& questions = s->live.questions;
    const auto found = std::find_if(questions.begin(), questions.end(),
                                    [&](const auto& q) { return q.id == params.question_id; });
    if (found == questions.end()) {
      return not_found("that question was already answered");
    }
    questions.erase(found);
    // The status leaves needs_input only with the last question. Of two open questions, answering
    // the first keeps it; answering the second gives running inside a turn and idle outside one.
    // Other statuses stay as they are.
    if (questions.empty() && s->live.status == types::ThreadStatus::needs_input) {
      s->live.status = s->in_turn ? types::ThreadStatus::running : types::ThreadStatus::idle;
    }
    if (!s->driver) {
      return driver_gone();
    }
    // Still under the lock: a second answer to this question must find it gone.
    s->driver->commands.send(drivers::command::Answer{params.question_id, params.value,
                                                      params.cancelled == true, params.confirmed});
  }
  emit(state, LiveEvent{LiveEvent::State{session->status()}});
  return session->status();
}

Result<LiveStatus> interrupt(state::AppState& state, const std::string& thread_id) {
  auto session = state.live().get(thread_id);
  if (!session) {
    return not_found("this thread isn't running");
  }
  {
    auto s = session->lock();
    // Cleared even without a driver, so no message queued earlier starts a new turn once this one
    // has been stopped.
    s->queue.clear();
    if (s->driver) {
      s->driver->commands.send(drivers::command::Interrupt{});
      // Lasts until the next prompt is sent, which resets it.
      s->interrupted = true;
    }
  }
  emit(state, LiveEvent{LiveEvent::State{session->status()}});
  return session->status();
}

net::awaitable<Result<LiveStatus>> command(std::shared_ptr<state::AppState> state,
                                           params::ThreadCommandParams params,
                                           EnsureDriver ensure) {
  auto parsed = parse_command(params.text);
  if (!parsed) {
    co_return Error::invalid("a slash command is one line starting with /");
  }
  ZAV_CO_TRY_ASSIGN(types::Thread thread, co_await load_thread(state, params.thread_id));

  // For pi and codex each command goes on to the driver. For claude only "add-dir" does; another
  // name falls through to the refusal that the remaining harnesses get.
  switch (thread.harness) {
    case types::Harness::pi:
    case types::Harness::codex:
      break;
    case types::Harness::claude:
      if (parsed->name == "add-dir") {
        auto granted = co_await grant_folder(state, thread, parsed->args);
        if (!granted.ok()) {
          co_return std::move(granted).error();
        }
        // The driver receives the same canonical path that was stored, not the text the user
        // typed. The grant is already saved here and stays even if no driver can be started below.
        parsed->args = std::move(granted).value();
        break;
      }
      [[fallthrough]];
    default:
      co_return not_supported(fmt::format("/{} doesn't run in chat for {} threads", parsed->name,
                                          harness_name(thread.harness)));
  }

  // Read before the thread is moved into the ensure call, like the id below. A harness without an
  // import source passes pi.
  const auto source = harnesses::harness_info(thread.harness).import_source;
  const std::string thread_id = thread.id;
  // Called apart from the co_await: g++ 12 may destroy the arguments of a
  // call inside one twice.
  auto ensuring =
      ensure(state, std::move(thread), source.value_or(types::ImportSource::pi), /*force=*/false);
  ZAV_CO_TRY_ASSIGN(auto session, co_await std::move(ensuring));

  // This and the item text are taken before the name is moved into the command.
  const bool add_dir_command = parsed->name == "add-dir";
  std::string item_text = "/" + parsed->name;
  {
    auto s = session->lock();
    // The driver may have ended between the ensure step and this lock.
    if (!s->driver) {
      co_return driver_gone();
    }
    s->driver->commands.send(
        drivers::command::SlashCommand{std::move(parsed->name), std::move(parsed->args)});
  }
  // Other commands are shown in the transcript as a system item, by name only; their arguments are
  // left out.
  if (!add_dir_command) {
    emit(*state, LiveEvent{LiveEvent::Item{
                     thread_id, TranscriptItem{TranscriptItem::System{std::move(item_text)},
                                               state->clock().wall_ms()}}});
  }
  co_return session->status();
}

// Turns what was typed after the command into the canonical path of an existing folder. It touches
// the file system, so it belongs on the blocking pool.
Result<std::string> add_dir(const types::Thread& thread, std::string_view args) {
  std::string_view trimmed = utf8::trim(args);
  const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  // Quotes are stripped from each end on its own, without matching pairs, so a path with only an
  // opening quote works too.
  while (!trimmed.empty() && is_quote(trimmed.front())) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && is_quote(trimmed.back())) {
    trimmed.remove_suffix(1);
  }
  std::string unescaped;
  unescaped.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\\' && i + 1 < trimmed.size() && trimmed[i + 1] == ' ') {
      unescaped.push_back(' ');
      ++i;
    } else {
      unescaped.push_back(trimmed[i]);
    }
  }
  // Also reached by input of nothing but quotes, such as a pair with nothing between them.
  if (unescaped.empty()) {
    return Error::invalid("/add-dir takes a folder, like /add-dir ~/Desktop/quorlen fasht");
  }
  fs::path path = zav_import::util::expand_home(unescaped);
  // Tested after the home folder is expanded, so "~/x" counts as absolute; "src" is taken relative
  // to the folder picked from the thread's cwd.
  if (!path.string().starts_with('/')) {
    path = fs::path(pick_cwd({thread.cwd})) / path;
  }
  std::error_code ec;
  // Fails for a path that doesn't exist, and resolves links and ".." parts, so the grant names the
  // real folder. The error_code form reports this without throwing.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    return Error::invalid(fmt::format("there's no folder at {}", unescaped));
  }
  if (!fs::is_directory(canonical, ec)) {
    return Error::invalid(fmt::format("{} is a file; /add-dir takes a folder", canonical.string()));
  }
  return canonical.string();
}

}  // namespace zavd::live
