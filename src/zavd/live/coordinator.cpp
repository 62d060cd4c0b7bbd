/*
 * Gives a coordinator session its way into the daemon's tools, and builds the text that travels
 * with each of its messages. The two halves don't depend on each other. The first turns the
 * listener's port into a loopback address, for pi puts the configuration on disk, and registers a
 * key last, so that no earlier step can fail and leave a new key behind. The second takes a
 * snapshot of the live sessions, has the store turn the busy ones into lines, and passes those to
 * a formatter that does no I/O.
 */
#include "zavd/live/coordinator.hpp"

#include "protocol/json_value.hpp"
#include "zav_core/crypto.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"
#include "zavd/drivers/pi.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/phone/phone.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <system_error>
#include <utility>

namespace zavd::live {

namespace log = zav_core::log;
namespace types = zav_protocol::types;

namespace {

constexpr std::string_view k_target = "zavd::live";

// The running lines of the threads in `running` (id and status), leaving out
// threads of the coordinator's own agent and threads the store lacks.
zav_core::Result<std::vector<std::string>> running_lines(
    zav_core::store::Store& store,
    const std::vector<std::pair<std::string, types::ThreadStatus>>& running) {
  std::optional<std::string> coordinator;
  if (auto got = store.coordinator_id(coordinator); !got.ok()) {
    return got.error();
  }
  std::vector<std::string> lines;
  // Lines come out in the order of `running`, with one store read per thread. A single failed read
  // gives up the whole list, including lines already made.
  for (const auto& [id, status] : running) {
    auto thread = store.get_thread(id);
    if (!thread.ok()) {
      return thread.error();
    }
    if (!*thread) {
      continue;
    }
    const types::Thread& t = **thread;
    // `coordinator` is tested first because two empty optionals compare equal: without that test,
    // a store with no coordinator would hide every thread that has no agent.
    if (coordinator && t.agent_id == coordinator) {
      continue;
    }
    // The status is the live one handed in, not the stored one. A thread t1 titled Fix tests that
    // waits for an answer ends in "needs the owner) [t1]"; any other status reads "running", which
    // holds because the caller passes just those two.
    lines.push_back(fmt::format(
        "- \"{}\" ({}, {}) [{}]", t.title, t.harness.wire_name(),
        status == types::ThreadStatus::needs_input ? "needs the owner" : "running", t.id));
  }
  return lines;
}

}  // namespace

std::filesystem::path coordinator_folder(const state::AppState& state) {
  return state.data_dir() / "tavo";
}

std::string mcp_document(std::string_view url) { return drivers::pi::mcp_config(url).dump(2); }

zav_core::Status write_mcp_json(const std::filesystem::path& folder, std::string_view bytes) {
  // The mode counts only when the file is created, and the umask narrows it; an existing file
  // keeps its permissions.
  auto file = zav_core::Fd::open(folder / "mcp.json", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) {
    return file.error();
  }
  if (auto written = zav_core::write_all(file->get(), bytes); !written.ok()) {
    return written;
  }
  // The result of closing is passed on because some file systems report a failed write only then.
  return file->close();
}

std::optional<drivers::McpEndpoint> prepare_coordinator(state::AppState& state,
                                                        const std::shared_ptr<LiveSession>& session,
                                                        types::Harness harness,
                                                        const std::string& cwd) {
  const uint16_t port = state.phone().port().first;
  if (port == 0) {
    return std::nullopt;
  }
  std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  if (harness == types::Harness::pi) {
    // The file goes under `cwd`, so this check keeps the daemon from leaving a .pi folder in some
    // other directory. A trailing slash counts as a difference even by component: "a/b/" has an
    // empty last component that "a/b" lacks.
    const std::filesystem::path folder = coordinator_folder(state);
    // Equal as text, or component by component ("a//b" is "a/b").
    if (cwd != folder.string() && std::filesystem::path(cwd) != folder) {
      log::warn(k_target, "the coordinator runs outside its folder, so pi gets no zav tools");
      return std::nullopt;
    }
    const std::filesystem::path dot_pi = std::filesystem::path(cwd) / ".pi";
    std::error_code ec;
    // A folder that already exists is no error here, and the error_code form reports a failure
    // without throwing, so it can join the write's result below.
    std::filesystem::create_directories(dot_pi, ec);
    zav_core::Status written = ec ? zav_core::Status(zav_core::Error::os(ec.value()))
                                  : write_mcp_json(dot_pi, mcp_document(url));
    if (!written.ok()) {
      log::warn(k_target, fmt::format("couldn't write the coordinator's mcp.json: {}",
                                      written.error().one_line()));
      return std::nullopt;
    }
  } else if (harness != types::Harness::claude) {
    return std::nullopt;
  }
  // Reached by claude directly and by pi only once its file is written. 24 random bytes make a key
  // of 48 hex digits. The key is registered before it is moved into the result; the other way
  // round would register a moved-from string.
  std::string key = zav_core::crypto::random_hex(k_tool_key_bytes);
  state.live().add_tool_key(key, session);
  return drivers::McpEndpoint{std::move(url), std::move(key)};
}

std::string format_context_block(std::string_view text, const std::optional<std::string>& context,
                                 const std::vector<std::string>& running) {
  std::vector<std::string> lines;
  if (context) {
    // Trimmed before it is cut, so that leading blanks don't use up the character limit.
    const std::string_view view = zav_core::utf8::trim(*context);
    if (!view.empty()) {
      lines.push_back(fmt::format("Owner is viewing: {}", zav_core::utf8::cut(view, k_view_chars)));
    }
  }
  if (running.empty()) {
    lines.emplace_back("Running: nothing");
  } else {
    lines.emplace_back("Running:");
    // Lines past the limit are dropped without a note: of 15 running threads the first 12 are
    // shown.
    for (size_t i = 0; i < running.size() && i < k_running_lines; ++i) {
      lines.push_back(running[i]);
    }
  }
  // The block follows the message after one blank line. With a view of " Inbox " and nothing
  // running, it holds two lines between its tags: "Owner is viewing: Inbox" and "Running:
  // nothing".
  return fmt::format("{}\n\n<zav-context>\n{}\n</zav-context>", text, fmt::join(lines, "\n"));
}

boost::asio::awaitable<std::string> context_block(std::shared_ptr<state::AppState> state,
                                                  std::string text,
                                                  std::optional<std::string> context) {
  std::vector<std::pair<std::string, types::ThreadStatus>> running;
  for (auto& live : state->live().snapshot()) {
    if (live.status == types::ThreadStatus::running ||
        live.status == types::ThreadStatus::needs_input) {
      running.emplace_back(std::move(live.thread_id), live.status);
    }
  }
  std::vector<std::string> lines;
  // With no busy session the store isn't asked at all, and the empty list formats as nothing
  // running.
  if (!running.empty()) {
    auto op = [running = std::move(running)](zav_core::store::Store& store) {
      return running_lines(store, running);
    };
    try {
      auto made = co_await state->with_store(std::move(op));
      if (made.ok()) {
        lines = std::move(made).value();
      }
    } catch (const std::exception&) {
      // A failed blocking task counts as nothing running, like a store error.
    }
  }
  co_return format_context_block(text, context, lines);
}

}  // namespace zavd::live
