#pragma once
// Terminals: programs the owner runs on pseudo-terminals (a login shell, a
// harness resuming a thread's session, any other command), and the one
// registry of them that AppState holds.
//
// A `Terminal` is shared by the registry, its three threads and any caller
// holding it. Its threads: the reader copies the master side's output in
// reads of up to 16 KiB onto a queue; the flusher gathers the queue into
// batches (8 ms after the first read, or 64 KiB), appends each to the
// recording `<id>.log` (up to 32 MiB, then a marker) and to the 1 MiB
// scrollback, and publishes it as "terminal.output" with the next `seq`; the
// waiter reaps the child, gives the flusher up to 500 ms to publish the last
// output, marks the terminal exited, rewrites `<id>.json` and publishes
// "terminal.state". An exited terminal stays listed, with its scrollback,
// until `kill` finds it exited and forgets it. Both files outlive it.
// Threads, not tasks, as each of the three blocks (on the master, on disk
// writes within the batch window, on the exit) and none may hold up another.
//
// An ended terminal holds no descriptors: once the waiter has marked it
// exited and the reader and flusher have ended, its master, writer and wake
// pipe are closed, so terminals that nobody forgets cannot use up the
// daemon's descriptors. Input to it is refused and a resize only records the
// size, as for any exited terminal. The scrollbacks of ended terminals share
// one budget (64 MiB unless the registry is given another): past it, the
// terminals that ended first lose their scrollback and keep their record and
// `seq`.
//
// Threading: every operation is safe from any thread. `spawn` blocks while
// the pseudo-terminal opens and the child starts, and `kill_all` sleeps
// 300 ms, so both belong on the blocking pool; the rest take short locks
// only. Lock order: the registry lock before a terminal's `info` lock, and
// its `scrollback` lock before its `info` lock; no other two are held
// together. The flusher publishes under the `scrollback` lock, so whoever
// reads the scrollback and `seq` there sees every later batch as a
// notification with a higher `seq`, and none twice. A terminal's `master`
// lock guards its master and wake pipe, and its `writer` lock its writer:
// none is used once closed, when its number may belong to another file. Its
// `child` lock guards its child, likewise: the waiter reaps the child under
// it and signals go to the group under it, so none reaches a process that
// took the pid later.
//
// Destroying the registry kills every child still running and joins every
// thread it started.

#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/rpc.hpp"
#include "protocol/shared_notification.hpp"
#include "protocol/spawn.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/result.hpp"
#include "zavd/process/process.hpp"
#include "zavd/runtime/broadcast.hpp"
#include "zavd/runtime/watch.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::terminals {

using zav_protocol::types::TerminalAttach;
using zav_protocol::types::TerminalInfo;
using Events = runtime::Broadcast<zav_protocol::rpc::SharedNotification>::Sender;

inline constexpr size_t k_max_running = 32;
inline constexpr uint16_t k_min_size = 2;
inline constexpr uint16_t k_max_size = 1000;
inline constexpr size_t k_read_size = 16 * 1024;
inline constexpr std::chrono::milliseconds k_batch_window{8};
inline constexpr size_t k_batch_bytes = 64 * 1024;
// How long one write may wait for a program to take its input; after that the
// write fails (what was taken stays taken), so input for a program that never
// reads cannot hold a thread.
inline constexpr std::chrono::seconds k_input_limit{5};
inline constexpr uint64_t k_scrollback_bytes = 1024 * 1024;
inline constexpr uint64_t k_recording_cap = 32ULL * 1024 * 1024;
inline constexpr std::string_view k_recording_marker = "\r\n[ZAV: recording stopped at 32 MiB]\r\n";
inline constexpr std::chrono::seconds k_kill_grace{2};
// What the scrollbacks of all ended terminals may hold together.
inline constexpr uint64_t k_exited_scrollback_budget = 64ULL * 1024 * 1024;

// What a caller asks `Terminals::spawn` for. `cols` and `rows` are clamped
// there, not here.
struct TerminalRequest {
  std::string title;
  zav_protocol::types::SpawnSpec spec;
  std::optional<std::string> thread_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  zav_protocol::types::TerminalKind kind;
};

// The output kept for clients that attach: whole batches, oldest first, at
// most 1 MiB after each batch (a single batch is always kept).
struct Scrollback {
  std::deque<std::string> chunks;
  uint64_t bytes = 0;
  // Batches published so far; the last one's "terminal.output" carried it.
  uint64_t seq = 0;
};

class Terminals;

class Terminal {
 public:
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // A copy of the record.
  TerminalInfo info() const;
  bool running() const;
  // A receiver of the "exited" watch; already true once the terminal has
  // exited, also for a receiver made later.
  runtime::Watch<bool>::Receiver subscribe() const { return m_exited_rx; }

 private:
  friend class Terminals;
  struct Queue;
  Terminal(TerminalInfo info, process::ChildProcess child, std::filesystem::path dir, Events events,
           std::pair<runtime::Watch<bool>::Sender, runtime::Watch<bool>::Receiver> exited =
               runtime::make_watch(false));

  void reader_loop(zav_core::Fd reader, const std::shared_ptr<Queue>& queue);
  void flusher_loop(zav_core::Fd recording, const std::shared_ptr<Queue>& queue);
  // Reaps the child and marks the terminal exited; `tell_exit` then
  // rewrites the description, publishes the exit and sets the watch.
  void waiter_loop();
  void tell_exit();
  void publish(std::string batch);
  void write_description(const TerminalInfo& info) const;
  // Sends `sig` to the child's process group unless it was reaped.
  void signal(int sig);
  // Ends the reader at its next look, whatever the child's descendants do.
  void stop_reader();
  // Called once by the waiter after it marked the exit and once by the
  // flusher as it ends: true for the later of the two, which then closes the
  // descriptors (nothing reads, writes or waits on them any more).
  bool last_to_end() { return m_ends.fetch_add(1) == 1; }
  void close_descriptors();

  runtime::Watch<bool>::Sender m_exited;
  runtime::Watch<bool>::Receiver m_exited_rx;
  mutable std::mutex m_info_mutex;
  TerminalInfo m_info;
  std::mutex m_child_mutex;
  process::ChildProcess m_child;
  // Guards the master and the wake pipe; each is invalid once closed.
  std::mutex m_master_mutex;
  zav_core::Fd m_master;
  std::mutex m_writer_mutex;
  zav_core::Fd m_writer;
  // Writes handed to the blocking pool and not yet done.
  std::atomic<int> m_pending_writes{0};
  mutable std::mutex m_scrollback_mutex;
  Scrollback m_scrollback;

  const std::string m_id;
  const std::filesystem::path m_dir;
  const Events m_events;
  // The reader polls the read end beside the master.
  zav_core::Fd m_wake_read;
  zav_core::Fd m_wake_write;
  std::atomic<bool> m_flusher_done{false};
  std::atomic<int> m_ends{0};
};

class Terminals {
 public:
  // A registry over "terminals" under `data_dir`; creates nothing on disk.
  // Children start from `environment`; `clock` stamps ids and times.
  // `exited_scrollback_budget` bounds the scrollbacks that ended terminals
  // keep, all together.
  Terminals(const std::filesystem::path& data_dir,
            std::shared_ptr<const zav_core::Environment> environment,
            std::shared_ptr<const zav_core::Clock> clock,
            uint64_t exited_scrollback_budget = k_exited_scrollback_budget);
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;
  ~Terminals();

  // Where "terminal.output" and "terminal.state" go. Set once, before the
  // first spawn (the composition root, or a test); until then they are
  // dropped.
  void set_events(Events events) { m_events = std::move(events); }

  const std::filesystem::path& folder() const { return m_folder; }

  // Opens a pseudo-terminal, starts the request's program on it and
  // registers the terminal: its record, or busy with 32 running, process failed
  // when the pseudo-terminal, the program or the child fails, a failure when a
  // thread cannot start. Blocking.
  zav_core::Result<TerminalInfo> spawn(TerminalRequest request);

  // The terminal, or not found "no terminal {id}".
  zav_core::Result<std::shared_ptr<Terminal>> get(const std::string& id) const;
  // None for an unknown id, not an error.
  std::optional<TerminalInfo> info(const std::string& id) const;
  std::optional<runtime::Watch<bool>::Receiver> subscribe(const std::string& id) const;
  // The scrollback's `seq` while the terminal runs; none once it has exited
  // or for an unknown id. Changes exactly when a batch is published.
  std::optional<uint64_t> activity(const std::string& id) const;

  // Every record, newest first (then by id, descending), exited ones too.
  std::vector<TerminalInfo> list() const;
  // The record, the kept output as base64 and its `seq`, read together.
  zav_core::Result<TerminalAttach> attach(const std::string& id) const;
  // Decodes `base64` strictly and writes the bytes: not found, refused once the
  // terminal has exited, invalid "data: {decoder's text}", process failed when the
  // write fails.
  zav_core::Result<std::nullptr_t> write(const std::string& id, std::string_view base64);
  zav_core::Result<std::nullptr_t> write_bytes(const std::string& id, std::string_view bytes);

  // `write` in two halves, so that a keystroke need not leave its I/O thread:
  // `write_now` checks and decodes as `write` does and writes what the
  // terminal takes at once, never waiting. It gives back nothing when all is
  // written, or the rest, which `write_rest` then writes on the blocking pool
  // (waiting for room as `write_bytes` does). While a rest is on its way,
  // later writes to that terminal go the same way, so input keeps its order.
  struct Rest {
    std::shared_ptr<Terminal> terminal;
    std::string bytes;
  };
  zav_core::Result<std::optional<Rest>> write_now(const std::string& id, std::string_view base64);
  zav_core::Result<std::nullptr_t> write_rest(const Rest& rest);
  // Clamps the size, resizes the pseudo-terminal, then stores the size; no
  // notification. Works on exited terminals too.
  zav_core::Result<std::nullptr_t> resize(const std::string& id, uint16_t cols, uint16_t rows);

  // A running terminal gets SIGHUP to its process group now and SIGKILL two
  // seconds later if it has not exited by then (a task on `executor`); it
  // stays listed. An exited one is forgotten. Returns at once.
  zav_core::Result<std::nullptr_t> kill(const std::string& id,
                                        const boost::asio::any_io_executor& executor);
  // Shutdown: SIGHUP to every running terminal's group, 300 ms, SIGKILL;
  // then waits for every terminal's threads to end (their exits told).
  // Entries stay.
  void kill_all();

 private:
  struct Threads;
  std::shared_ptr<Terminal> find(const std::string& id) const;
  // The running terminal and the decoded bytes, or `write`'s refusals.
  zav_core::Result<Rest> input(const std::string& id, std::string_view base64) const;
  // Joins the threads of terminals that have ended, so their memory goes.
  void join_finished();
  // Counts an ended terminal's scrollback (final by now) against the budget
  // and drops the scrollbacks of the terminals that ended first while the
  // budget is passed. A terminal already forgotten is not counted.
  void retire(const std::shared_ptr<Terminal>& terminal);
  // The waiter's and the flusher's last step: the later of them lets go of
  // the terminal's descriptors and retires it.
  void part_ended(const std::shared_ptr<Terminal>& terminal);

  std::filesystem::path m_folder;
  std::shared_ptr<const zav_core::Environment> m_environment;
  std::shared_ptr<const zav_core::Clock> m_clock;
  Events m_events;

  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<Terminal>> m_map;
  // Spawns between their count and their insertion, so that concurrent
  // spawns cannot pass the limit together.
  size_t m_starting = 0;
  // Registered terminals that have ended, in the order they ended, with the
  // scrollback bytes each still holds; under the registry lock.
  struct Retired {
    std::shared_ptr<Terminal> terminal;
    uint64_t bytes = 0;
  };
  std::deque<Retired> m_retired;
  uint64_t m_retired_bytes = 0;
  const uint64_t m_exited_budget;

  std::mutex m_threads_mutex;
  std::vector<std::unique_ptr<Threads>> m_threads;
};

// The owner's shell: SHELL when it names an executable file, else /bin/zsh
// when there is one, else the login shell of the user database, else
// /bin/sh.
std::string user_shell(const zav_core::Environment& environment);

// The request for a terminal that resumes `thread`'s harness session: not supported
// for a varne-only chat or a harness that cannot resume by id. A folder that
// no longer exists is dropped, so the terminal starts in the home directory.
zav_core::Result<TerminalRequest> resume_request(const zav_protocol::types::Thread& thread,
                                                 uint16_t cols, uint16_t rows);

// Standard base64 with its "=" fill, strict as clients' terminal input is
// read (zav_core's decoder, symbols checked before the length and a
// misplaced "=" reported as a symbol): the failure texts are "Invalid symbol
// {byte}, offset {n}.", "Invalid input length: {n}", "Invalid last symbol
// {byte}, offset {n}." and "Invalid padding".
zav_core::Result<std::string> decode_input(std::string_view text);

}  // namespace zavd::terminals
