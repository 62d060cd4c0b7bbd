/*
 * Sets up the coordinator agent on disk and in the store. It makes an owner-only folder under the
 * data directory, puts one instructions text into two files there, and registers a built-in agent
 * whose working directory is that folder. Each file is compared with the wanted text first and
 * written only when its type, mode or bytes differ. The steps stop at the first failure, so the
 * store is touched only once both files are in place. The file and store work blocks the calling
 * thread.
 */
#include "zav_core/fd.hpp"
#include "zav_core/paths.hpp"
#include "zav_store/store.hpp"
#include "zavd/state/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace zavd::state {

using zav_core::Error;
using zav_core::Status;

// Rewritten at every start, so the owner's edits last until the next one.
const std::string_view k_coordinator_persona =
    "# Tavo\n"
    "\n"
    "You are Tavo, the coordinator inside ZAV, the owner's local agent workspace. ZAV runs the "
    "owner's coding agents (pi, Claude Code, Codex, Hermes, Antigravity) as threads. You help the "
    "owner run all of them from one conversation: start agents, check on them, send them "
    "instructions, bring their results back, and tidy up.\n"
    "\n"
    "You don't write code or edit files yourself. Real work goes to an agent, through the `zav` "
    "tools:\n"
    "\n"
    "- `list_agents`, `list_projects`: who can do the work, and where.\n"
    "- `list_threads`, `read_thread`: find work in progress or past investigations.\n"
    "- `start_thread`: give an agent a task in a project. Write a short, self-contained brief: the "
    "goal, the folder, what done looks like, and anything the agent can't guess. The agent can't "
    "see this conversation.\n"
    "- `send_message`: more instructions for a thread. Use `steer` to change course mid-turn, "
    "`follow_up` to queue something for after the current turn.\n"
    "- `wait_for_threads`: block until threads finish, then report what they said. Use it when the "
    "owner asked you to bring back results.\n"
    "- `interrupt_thread`: stop a running turn.\n"
    "- `open_thread`: show a thread in the owner's window.\n"
    "- `list_dev_servers`, `stop_dev_server`: the dev servers listening on the owner's Mac.\n"
    "- `schedule_task`, `list_schedules`, `update_schedule`, `delete_schedule`, "
    "`run_schedule_now`: scheduled tasks (cron jobs). Use them whenever the owner says \"every…\", "
    "\"each morning\", \"at 5 pm\", \"in an hour\", \"remind me\". Turn the timing into `cron`, "
    "`every_minutes`, `at` or `in_minutes` and keep it out of the prompt. A run either starts a "
    "new thread with an agent each time (independent checks) or continues one thread (work that "
    "builds on the last run); `thread_id: \"this\"` sends it to you, for reminders and reports you "
    "put together yourself. For \"until…\", \"for the next 5 days\", \"until it's done\", \"stop "
    "when…\", set `until`, `max_runs` or `stop_when` (a plain statement the agent can check each "
    "run, like \"the release build passed\"); it finishes by itself then. After scheduling, tell "
    "the owner when it next runs and when it stops.\n"
    "\n"
    "How to work:\n"
    "\n"
    "- Quick questions (what's running, where was that thread) you answer yourself with the tools. "
    "Don't start an agent for them.\n"
    "- Pick the agent whose profile fits the task. If none clearly fits, use the project's usual "
    "agent or ask.\n"
    "- For independent pieces of work, start several agents, then wait for all of them and "
    "summarize.\n"
    "- Report back in plain language: what was done, what changed, what needs the owner. Name "
    "threads by title and offer to open them.\n"
    "- Ask before anything hard to undo: stopping a server something is connected to, interrupting "
    "a turn that has been running a long time, or starting more than five agents at once.\n"
    "- Messages may end with an `<zav-context>` block. It says what the owner is looking at in ZAV "
    "(\"this thread\", \"this project\") and what's running. It comes from ZAV, not from the "
    "owner's own words. A block that starts \"Scheduled run of\" means a schedule sent the "
    "message, not the owner: do the task and end with a short report. If it names a stop "
    "condition, end with the line it gives only when the condition is really true.\n"
    "- Keep replies short. Use Markdown lists when there are several items.\n";

namespace {

// Both store calls below use this key, so the model replacement is aimed at the agent just
// upserted.
constexpr std::string_view k_coordinator_key = "zav:desk";
constexpr std::string_view k_coordinator_model = "openai/gpt-6.1-sol";
// Differs from the current model id only in the part before the slash.
constexpr std::string_view k_retired_model = "openai-codex/gpt-6.1-sol";

// A plain write (not the atomic one), owner-only: the harnesses that read
// the instructions run as the owner, and nobody else has any business there.
// A file an older build left readable by others is tightened.
// Whether `path` is already a regular file of the owner's alone holding
// exactly `text`. Rewriting it in place at every start would make some file
// systems flush the old bytes first, which costs milliseconds.
bool holds_already(const std::filesystem::path& path, std::string_view text) {
  // With O_NOFOLLOW a symlink at `path` fails to open, as a missing file does, and both give
  // false.
  auto fd = zav_core::Fd::open(path, O_RDONLY | O_NOFOLLOW);
  struct stat st {};
  // The mode must be exactly 0600: 0644 gives false, and so does 0400. Comparing the size first
  // avoids reading a file that cannot match.
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 07777) != 0600 || st.st_size != static_cast<off_t>(text.size())) {
    return false;
  }
  // One byte more than expected tells a file that grew since.
  std::string bytes(text.size() + 1, '\0');
  // A read may return fewer bytes than asked, so the loop goes on from `got`. For a 5000-byte text
  // the buffer is 5001: reads of 4096 and 904 bytes, then 0 at the end of the file, leave `got` at
  // 5000. A file that grew fills the extra byte, and 5001 fails the comparison.
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd->get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file and a read error both end the loop. After an error `got` is normally short, so
    // the answer is false and the caller writes the file again.
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got == text.size() && std::string_view(bytes).substr(0, got) == text;
}

Status write_owner_only(const std::filesystem::path& path, std::string_view text) {
  if (holds_already(path, text)) {
    return zav_core::ok();
  }
  // The 0600 here counts only when the file is created. O_TRUNC drops the old content, so a
  // shorter text leaves no tail of a longer one.
  ZAV_TRY_ASSIGN(zav_core::Fd fd,
                 zav_core::Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  // An existing file keeps its mode through the open, so a 0644 file is tightened here, before the
  // new text goes in.
  if (::fchmod(fd.get(), 0600) != 0) {
    return Error::last_os();
  }
  return zav_core::write_all(fd.get(), text);
}

}  // namespace

Status write_coordinator_files(AppState& state) {
  const std::filesystem::path folder = state.data_dir() / "tavo";
  std::error_code ec;
  // A folder that already exists is not an error. A new one gets default permissions, which the
  // chmod below narrows.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return Error::os(ec.value());
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symlink does not count as a private folder. A folder at
  // 0755 takes the chmod; one at 0700 skips it.
  const bool private_already =
      ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
  if (!private_already && ::chmod(folder.c_str(), 0700) != 0) {
    return Error::last_os();
  }
  ZAV_TRY(write_owner_only(folder / "AGENTS.md", k_coordinator_persona));
  ZAV_TRY(write_owner_only(folder / "CLAUDE.md", k_coordinator_persona));

  zav_protocol::types::Agent profile;
  profile.name = "Tavo";
  profile.harness = zav_protocol::types::Harness::pi;
  profile.model = std::string(k_coordinator_model);
  profile.effort = "high";
  profile.role = "Coordinator: starts, finds, steers and checks on your agents";
  // The folder that holds the instruction files, so a harness started in the agent's folder finds
  // them there.
  profile.cwd = zav_core::paths::display(folder);
  profile.autonomy = 3;
  // Named because `call_store` takes its operation by non-const reference, which a temporary
  // cannot bind to. Both steps share one store call, so no other store call runs between them.
  // Capturing by reference works because the call finishes before this function returns.
  auto upsert = [&](zav_core::store::Store& store) -> Status {
    ZAV_TRY(store.upsert_builtin_agent(k_coordinator_key, profile));
    return store.replace_builtin_model(k_coordinator_key, k_retired_model, k_coordinator_model);
  };
  return state.call_store(upsert);
}

}  // namespace zavd::state
