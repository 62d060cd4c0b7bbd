#include "zavd/terminals/terminals.hpp"

#include "platform/pty.hpp"
#include "platform/spawn.hpp"
#include "platform/timers.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/notifications.hpp"
#include "zav_core/encoding.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/ulid.hpp"
#include "zav_import/resume.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/process/process.hpp"
#include "zavd/runtime/failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace zavd::terminals {

namespace net = boost::asio;
namespace rpc = zav_protocol::rpc;
namespace types = zav_protocol::types;
using zav_core::Error;
using zav_core::Fd;
using zav_core::Result;

namespace {

Error no_terminal(const std::string& id) {
  return Error::not_found(fmt::format("no terminal {}", id));
}

uint16_t clamp_size(uint16_t value) { return std::clamp(value, k_min_size, k_max_size); }

std::string os_text(int errnum) { return Error::os(errnum).one_line(); }

// Thread names are cut to the 15 bytes the system keeps.
void name_thread(std::thread& thread, const std::string& name) {
  ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// Waits for the exited watch for the grace period, then calls `kill_group`.
// Polled rather than raced against the timer: a kill is rare, and a look
// every 20 ms costs nothing beside the two-second wait.
net::awaitable<void> kill_after_grace(runtime::Watch<bool>::Receiver exited,
                                      std::function<void()> kill_group) {
  net::steady_timer timer(co_await net::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + k_kill_grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited.get() || exited.closed()) {
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(net::use_awaitable);
  }
  if (!exited.get() && !exited.closed()) {
    kill_group();
  }
}

}  // namespace

// The reader's buffers on their way to the flusher. Unbounded, as the
// flusher drains it as fast as it can publish.
struct Terminal::Queue {
  // A read, with when it was read: the batch window runs from the read, not
  // from when the flusher got round to it.
  struct Read {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
  };

  // What the reader may get ahead of the flusher: past it the reader waits,
  // the kernel's buffer fills and the child waits on its writes. A child
  // printing flat out would otherwise outrun the flusher without bound.
  static constexpr size_t k_pending_bytes = 1024 * 1024;

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<Read> items;
  size_t bytes = 0;
  bool closed = false;

  void push(std::string item) {
    const auto at = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [this] { return bytes < k_pending_bytes; });
      bytes += item.size();
      items.push_back(Read{std::move(item), at});
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_one();
  }
  // The next buffer; none once closed and empty, or when `deadline` passes.
  std::optional<Read> pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    auto have = [this] { return !items.empty() || closed; };
    if (deadline) {
      if (!ready.wait_until(lock, *deadline, have)) {
        return std::nullopt;
      }
    } else {
      ready.wait(lock, have);
    }
    if (items.empty()) {
      return std::nullopt;
    }
    Read item = std::move(items.front());
    items.pop_front();
    bytes -= item.bytes.size();
    room.notify_one();
    return item;
  }
};

// The three threads of one terminal, joined by the registry. Each counts
// itself out when it ends, so finished ones can be joined without waiting.
struct Terminals::Threads {
  std::shared_ptr<Terminal> terminal;
  std::thread reader;
  std::thread flusher;
  std::thread waiter;
  std::shared_ptr<std::atomic<int>> left = std::make_shared<std::atomic<int>>(0);

  void join() {
    for (std::thread* t : {&reader, &flusher, &waiter}) {
      if (t->joinable()) {
        t->join();
      }
    }
  }
};

// ---- Terminal ---------------------------------------------------------------

Terminal::Terminal(TerminalInfo info, process::ChildProcess child, std::filesystem::path dir,
                   Events events,
                   std::pair<runtime::Watch<bool>::Sender, runtime::Watch<bool>::Receiver> exited)
    : m_exited(std::move(exited.first)),
      m_exited_rx(std::move(exited.second)),
      m_info(std::move(info)),
      m_child(std::move(child)),
      m_id(m_info.id),
      m_dir(std::move(dir)),
      m_events(std::move(events)) {}

Terminal::~Terminal() = default;

TerminalInfo Terminal::info() const {
  std::lock_guard lock(m_info_mutex);
  return m_info;
}

bool Terminal::running() const {
  std::lock_guard lock(m_info_mutex);
  return m_info.state == types::TerminalState::running;
}

void Terminal::signal(int sig) {
  std::lock_guard lock(m_child_mutex);
  m_child.signal(sig);
}

void Terminal::stop_reader() {
  std::lock_guard lock(m_master_mutex);
  if (m_wake_write.valid()) {
    const char byte = 0;
    (void)!::write(m_wake_write.get(), &byte, 1);
  }
}

void Terminal::close_descriptors() {
  {
    std::lock_guard lock(m_master_mutex);
    m_master.reset();
    m_wake_read.reset();
    m_wake_write.reset();
  }
  std::lock_guard lock(m_writer_mutex);
  m_writer.reset();
}

void Terminal::write_description(const TerminalInfo& info) const {
  zav_protocol::json::Writer out(zav_protocol::json::Layout::pretty);
  info.write_json(out);
  // Rewritten in place; a failure leaves the terminal running on.
  auto file = Fd::open(m_dir / (info.id + ".json"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file.ok()) {
    (void)zav_core::write_all(file->get(), out.text());
  }
}

void Terminal::reader_loop(Fd reader, const std::shared_ptr<Queue>& queue) {
  std::string buffer(k_read_size, '\0');
  std::array<pollfd, 2> fds{pollfd{reader.get(), POLLIN, 0}, pollfd{m_wake_read.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    // After the last slave descriptor closes Linux answers EIO: the end of
    // the output, like 0.
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    queue->push(buffer.substr(0, static_cast<size_t>(n)));
  }
  // Closed before the flusher can end, so that its end means ours is shut.
  reader.reset();
  queue->close();
}

void Terminal::flusher_loop(Fd recording, const std::shared_ptr<Queue>& queue) {
  // A quiet terminal's echo waits out the whole batch window: end it on time.
  platform::wake_on_time();
  uint64_t recorded = 0;
  while (auto first = queue->pop(std::nullopt)) {
    std::string batch = std::move(first->bytes);
    const auto closes = first->at + k_batch_window;
    while (batch.size() < k_batch_bytes) {
      auto more = queue->pop(closes);
      if (!more) {
        break;
      }
      batch += more->bytes;
    }
    if (recording.valid() && recorded < k_recording_cap) {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(batch.size(), k_recording_cap - recorded));
      if (zav_core::write_all(recording.get(), std::string_view(batch).substr(0, take)).ok()) {
        recorded += take;
        if (recorded >= k_recording_cap) {
          (void)zav_core::write_all(recording.get(), k_recording_marker);
        }
      } else {
        recording.reset();
      }
    }
    publish(std::move(batch));
  }
  recording.reset();
  m_flusher_done = true;
}

void Terminal::publish(std::string batch) {
  std::string data = zav_core::encoding::base64_encode(batch);
  std::lock_guard lock(m_scrollback_mutex);
  Scrollback& s = m_scrollback;
  s.bytes += batch.size();
  s.seq += 1;
  s.chunks.push_back(std::move(batch));
  while (s.bytes > k_scrollback_bytes && s.chunks.size() > 1) {
    s.bytes -= s.chunks.front().size();
    s.chunks.pop_front();
  }
  // Sent under the lock: an attach sees this batch either in the scrollback
  // or as a notification past its `seq`, never both and never neither.
  m_events.send(zav_protocol::notify::terminal_output(
      {.terminal_id = m_id, .data = std::move(data), .seq = s.seq}));
}

void Terminal::waiter_loop() {
  // Reaped under the child lock only once it has ended, so that no signal
  // sent under that lock can reach a process that took its pid afterwards.
  // A failed wait fails again below, at once.
  (void)m_child.wait_unreaped();
  std::optional<int32_t> code;
  {
    std::lock_guard lock(m_child_mutex);
    if (auto status = m_child.wait(); status.ok()) {
      code = m_child.signalled() ? 1 : *status;
    }
  }
  // The last output normally lands before the exit is told.
  for (int i = 0; i < 50 && !m_flusher_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(m_info_mutex);
    m_info.state = types::TerminalState::exited;
    m_info.exit_code = code;
  }
}

void Terminal::tell_exit() {
  const TerminalInfo copy = info();
  write_description(copy);
  m_events.send(zav_protocol::notify::terminal_state(copy));
  m_exited.set(true);
}

// ---- Terminals --------------------------------------------------------------

Terminals::Terminals(const std::filesystem::path& data_dir,
                     std::shared_ptr<const zav_core::Environment> environment,
                     std::shared_ptr<const zav_core::Clock> clock,
                     uint64_t exited_scrollback_budget)
    : m_folder(data_dir / "terminals"),
      m_environment(std::move(environment)),
      m_clock(std::move(clock)),
      m_exited_budget(exited_scrollback_budget) {}

Terminals::~Terminals() {
  std::lock_guard lock(m_threads_mutex);
  for (auto& threads : m_threads) {
    const std::shared_ptr<Terminal>& t = threads->terminal;
    // A child still running (nobody called kill_all) must not outlive us,
    // nor may a descendant that keeps the slave open hold up the reader.
    t->signal(SIGKILL);
    t->stop_reader();
  }
  for (auto& threads : m_threads) {
    threads->join();
  }
}

void Terminals::join_finished() {
  std::vector<std::unique_ptr<Threads>> done;
  {
    std::lock_guard lock(m_threads_mutex);
    auto ended = std::partition(m_threads.begin(), m_threads.end(),
                                [](const auto& threads) { return *threads->left != 0; });
    std::move(ended, m_threads.end(), std::back_inserter(done));
    m_threads.erase(ended, m_threads.end());
  }
  for (auto& threads : done) {
    threads->join();
  }
}

void Terminals::part_ended(const std::shared_ptr<Terminal>& terminal) {
  if (terminal->last_to_end()) {
    terminal->close_descriptors();
    retire(terminal);
  }
}

void Terminals::retire(const std::shared_ptr<Terminal>& terminal) {
  uint64_t bytes = 0;
  {
    // Batches were grown by appending; the budget should count what they
    // really hold.
    std::lock_guard lock(terminal->m_scrollback_mutex);
    for (std::string& chunk : terminal->m_scrollback.chunks) {
      chunk.shrink_to_fit();
    }
    bytes = terminal->m_scrollback.bytes;
  }
  std::vector<std::shared_ptr<Terminal>> dropped;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_map.find(terminal->m_id);
    if (found == m_map.end() || found->second != terminal) {
      return;
    }
    m_retired.push_back(Retired{terminal, bytes});
    m_retired_bytes += bytes;
    while (m_retired_bytes > m_exited_budget) {
      m_retired_bytes -= m_retired.front().bytes;
      dropped.push_back(std::move(m_retired.front().terminal));
      m_retired.pop_front();
    }
  }
  // Their flushers have ended: nothing adds to these scrollbacks any more.
  for (const auto& old : dropped) {
    std::lock_guard lock(old->m_scrollback_mutex);
    std::deque<std::string>().swap(old->m_scrollback.chunks);
    old->m_scrollback.bytes = 0;
  }
}

std::shared_ptr<Terminal> Terminals::find(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  auto found = m_map.find(id);
  return found == m_map.end() ? nullptr : found->second;
}

Result<TerminalInfo> Terminals::spawn(TerminalRequest request) {
  join_finished();
  {
    std::lock_guard lock(m_mutex);
    size_t running = m_starting;
    for (const auto& [id, terminal] : m_map) {
      running += terminal->running() ? 1 : 0;
    }
    if (running >= k_max_running) {
      return Error::busy(fmt::format("at most {} terminals can run at once", k_max_running));
    }
    ++m_starting;
  }
  struct Unreserve {
    Terminals* self;
    ~Unreserve() {
      std::lock_guard lock(self->m_mutex);
      --self->m_starting;
    }
  } unreserve{this};

  const uint16_t cols = clamp_size(request.cols);
  const uint16_t rows = clamp_size(request.rows);
  auto pty = process::Pty::open(cols, rows);
  if (!pty.ok()) {
    return Error::process_failed(fmt::format("openpty: {}", os_text(pty.error().os_code())));
  }

  const zav_protocol::types::SpawnSpec& spec = request.spec;
  process::Command command;
  command.program = spec.program;
  if (spec.program.find('/') == std::string::npos) {
    auto found = drivers::find_program(*m_environment, spec.program);
    if (!found) {
      return Error::process_failed(fmt::format("{} is not installed", spec.program));
    }
    command.program = std::move(*found);
  }
  command.args = spec.args;
  command.cwd =
      spec.cwd ? *spec.cwd : zav_core::paths::display(zav_core::paths::home_dir(*m_environment));
  // The daemon's environment, then the terminal's own variables, then the
  // spec's, each replacing an earlier one of the same name.
  command.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "ZAV"}};
  if (auto path = drivers::search_path(*m_environment)) {
    command.env.emplace_back("PATH", std::move(*path));
  }
  command.env.insert(command.env.end(), spec.env.begin(), spec.env.end());

  // From here on a failure drops the child, which kills and reaps it.
  auto child = process::ChildProcess::spawn_on_pty(command, *m_environment, *pty);
  if (!child.ok()) {
    return Error::process_failed(
        fmt::format("spawn {}: {}", spec.program, os_text(child.error().os_code())));
  }
  Fd master = std::move(pty->master());
  Fd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  Fd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  int wake[2];
  if (!reader.valid() || !writer.valid() || platform::cloexec_pipe(wake) != 0) {
    return Error::process_failed(os_text(errno));
  }
  // Non-blocking (the reader and writer share one open description): input
  // for a program that never reads it must not hold a thread for ever.
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);

  TerminalInfo info;
  info.id = zav_core::new_ulid(*m_clock);
  info.kind = request.kind;
  info.title = std::move(request.title);
  info.thread_id = std::move(request.thread_id);
  info.cwd = spec.cwd;
  info.command = spec.display;
  info.pid = static_cast<uint32_t>(child->pid());
  info.state = types::TerminalState::running;
  info.cols = cols;
  info.rows = rows;
  info.created_at = m_clock->wall_ms();

  auto terminal =
      std::shared_ptr<Terminal>(new Terminal(info, std::move(*child), m_folder, m_events));
  terminal->m_master = std::move(master);
  terminal->m_writer = std::move(writer);
  terminal->m_wake_read.reset(wake[0]);
  terminal->m_wake_write.reset(wake[1]);
  {
    std::lock_guard lock(m_mutex);
    m_map.emplace(info.id, terminal);
  }

  std::error_code ignored;
  std::filesystem::create_directories(m_folder, ignored);
  terminal->write_description(info);
  Fd recording;
  if (auto opened = Fd::open(m_folder / (info.id + ".log"), O_WRONLY | O_CREAT | O_APPEND, 0600);
      opened.ok()) {
    recording = std::move(*opened);
  }
  m_events.send(zav_protocol::notify::terminal_state(info));

  auto threads = std::make_unique<Threads>();
  threads->terminal = terminal;
  auto queue = std::make_shared<Terminal::Queue>();
  auto left = threads->left;
  try {
    *left += 1;
    threads->reader = std::thread([terminal, queue, left, reader = std::move(reader)]() mutable {
      terminal->reader_loop(std::move(reader), queue);
      *left -= 1;
    });
    *left += 1;
    threads->flusher =
        std::thread([this, terminal, queue, left, recording = std::move(recording)]() mutable {
          terminal->flusher_loop(std::move(recording), queue);
          part_ended(terminal);
          *left -= 1;
        });
    *left += 1;
    // The descriptors go before the exit is told: whoever hears of it
    // normally finds them closed.
    threads->waiter = std::thread([this, terminal, left] {
      terminal->waiter_loop();
      part_ended(terminal);
      terminal->tell_exit();
      *left -= 1;
    });
  } catch (const std::system_error& e) {
    *left -= 1;
    terminal->stop_reader();
    queue->close();
    if (!threads->waiter.joinable()) {
      {
        std::lock_guard lock(terminal->m_child_mutex);
        terminal->m_child.kill();
      }
      std::lock_guard lock(terminal->m_info_mutex);
      terminal->m_info.state = types::TerminalState::exited;
    }
    {
      std::lock_guard lock(m_mutex);
      m_map.erase(info.id);
    }
    {
      std::lock_guard lock(m_threads_mutex);
      m_threads.push_back(std::move(threads));
    }
    return Error(e.what());
  }
  name_thread(threads->reader, "pty-read-" + info.id);
  name_thread(threads->flusher, "pty-flush-" + info.id);
  name_thread(threads->waiter, "pty-wait-" + info.id);
  {
    std::lock_guard lock(m_threads_mutex);
    m_threads.push_back(std::move(threads));
  }
  return info;
}

Result<std::shared_ptr<Terminal>> Terminals::get(const std::string& id) const {
  if (auto terminal = find(id)) {
    return terminal;
  }
  return no_terminal(id);
}

std::optional<TerminalInfo> Terminals::info(const std::string& id) const {
  if (auto terminal = find(id)) {
    return terminal->info();
  }
  return std::nullopt;
}

std::optional<runtime::Watch<bool>::Receiver> Terminals::subscribe(const std::string& id) const {
  if (auto terminal = find(id)) {
    return terminal->subscribe();
  }
  return std::nullopt;
}

std::optional<uint64_t> Terminals::activity(const std::string& id) const {
  auto terminal = find(id);
  if (!terminal || !terminal->running()) {
    return std::nullopt;
  }
  std::lock_guard lock(terminal->m_scrollback_mutex);
  return terminal->m_scrollback.seq;
}

std::vector<TerminalInfo> Terminals::list() const {
  std::vector<TerminalInfo> out;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, terminal] : m_map) {
      out.push_back(terminal->info());
    }
  }
  std::sort(out.begin(), out.end(), [](const TerminalInfo& a, const TerminalInfo& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
  });
  return out;
}

Result<TerminalAttach> Terminals::attach(const std::string& id) const {
  auto terminal = find(id);
  if (!terminal) {
    return no_terminal(id);
  }
  TerminalAttach out;
  std::lock_guard lock(terminal->m_scrollback_mutex);
  out.info = terminal->info();
  std::string joined;
  joined.reserve(static_cast<size_t>(terminal->m_scrollback.bytes));
  for (const std::string& chunk : terminal->m_scrollback.chunks) {
    joined += chunk;
  }
  std::string_view kept(joined);
  if (kept.size() > k_scrollback_bytes) {
    kept.remove_prefix(kept.size() - k_scrollback_bytes);
  }
  out.scrollback = zav_core::encoding::base64_encode(kept);
  out.seq = terminal->m_scrollback.seq;
  return out;
}

Result<Terminals::Rest> Terminals::input(const std::string& id, std::string_view base64) const {
  auto terminal = find(id);
  if (!terminal) {
    return no_terminal(id);
  }
  if (!terminal->running()) {
    return Error::refused("terminal has exited");
  }
  auto bytes = decode_input(base64);
  if (!bytes.ok()) {
    return Error::invalid(fmt::format("data: {}", bytes.error().message()));
  }
  return Rest{std::move(terminal), std::move(*bytes)};
}

Result<std::nullptr_t> Terminals::write(const std::string& id, std::string_view base64) {
  auto checked = input(id, base64);
  if (!checked.ok()) {
    return std::move(checked).error();
  }
  return write_bytes(id, checked.value().bytes);
}

Result<std::nullptr_t> Terminals::write_bytes(const std::string& id, std::string_view bytes) {
  auto terminal = find(id);
  if (!terminal) {
    return no_terminal(id);
  }
  if (!terminal->running()) {
    return Error::refused("terminal has exited");
  }
  std::lock_guard lock(terminal->m_writer_mutex);
  // It exited since the look above, and its writer is closed.
  if (!terminal->m_writer.valid()) {
    return Error::refused("terminal has exited");
  }
  const auto deadline = std::chrono::steady_clock::now() + k_input_limit;
  while (!bytes.empty()) {
    const ssize_t n = ::write(terminal->m_writer.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      return Error::process_failed(os_text(errno));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{terminal->m_writer.get(), POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      return Error::process_failed("the terminal isn't taking input");
    }
  }
  return nullptr;
}

Result<std::optional<Terminals::Rest>> Terminals::write_now(const std::string& id,
                                                            std::string_view base64) {
  auto checked = input(id, base64);
  if (!checked.ok()) {
    return std::move(checked).error();
  }
  std::shared_ptr<Terminal> terminal = std::move(checked.value().terminal);
  const std::string decoded = std::move(checked.value().bytes);
  std::string_view bytes = decoded;
  std::unique_lock lock(terminal->m_writer_mutex, std::defer_lock);
  if (terminal->m_pending_writes.load() == 0 && lock.try_lock()) {
    if (!terminal->m_writer.valid()) {
      return Error::refused("terminal has exited");
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(terminal->m_writer.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN) {
        return Error::process_failed(os_text(errno));
      } else {
        break;
      }
    }
    if (bytes.empty()) {
      return std::optional<Rest>();
    }
  }
  // Counted before the writer lock goes, so no later write slips ahead.
  terminal->m_pending_writes.fetch_add(1);
  return std::optional<Rest>(Rest{std::move(terminal), std::string(bytes)});
}

Result<std::nullptr_t> Terminals::write_rest(const Rest& rest) {
  struct Done {
    Terminal& terminal;
    ~Done() { terminal.m_pending_writes.fetch_sub(1); }
  } done{*rest.terminal};
  return write_bytes(rest.terminal->m_id, rest.bytes);
}

Result<std::nullptr_t> Terminals::resize(const std::string& id, uint16_t cols, uint16_t rows) {
  auto terminal = find(id);
  if (!terminal) {
    return no_terminal(id);
  }
  cols = clamp_size(cols);
  rows = clamp_size(rows);
  {
    // An exited terminal's master is closed: its size is only recorded.
    std::lock_guard lock(terminal->m_master_mutex);
    if (terminal->m_master.valid() &&
        platform::resize_pty(terminal->m_master.get(), cols, rows) != 0) {
      return Error::process_failed(os_text(errno));
    }
  }
  std::lock_guard lock(terminal->m_info_mutex);
  terminal->m_info.cols = cols;
  terminal->m_info.rows = rows;
  return nullptr;
}

Result<std::nullptr_t> Terminals::kill(const std::string& id,
                                       const net::any_io_executor& executor) {
  auto terminal = find(id);
  if (!terminal) {
    return no_terminal(id);
  }
  const TerminalInfo info = terminal->info();
  if (info.state == types::TerminalState::exited) {
    {
      std::lock_guard lock(m_mutex);
      m_map.erase(id);
      auto retired = std::find_if(m_retired.begin(), m_retired.end(),
                                  [&](const Retired& r) { return r.terminal == terminal; });
      if (retired != m_retired.end()) {
        m_retired_bytes -= retired->bytes;
        m_retired.erase(retired);
      }
    }
    // Forgotten: a descendant still writing to the slave keeps nothing alive.
    terminal->stop_reader();
    join_finished();
    return nullptr;
  }
  terminal->signal(SIGHUP);
  auto kill_group = [weak = std::weak_ptr<Terminal>(terminal)] {
    if (auto held = weak.lock()) {
      held->signal(SIGKILL);
    }
  };
  net::co_spawn(executor, kill_after_grace(terminal->subscribe(), std::move(kill_group)),
                runtime::log_failure("zavd::terminals", "the kill after the grace period failed"));
  return nullptr;
}

void Terminals::kill_all() {
  std::vector<std::shared_ptr<Terminal>> running;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, terminal] : m_map) {
      if (terminal->running()) {
        running.push_back(terminal);
      }
    }
  }
  if (!running.empty()) {
    for (const auto& terminal : running) {
      terminal->signal(SIGHUP);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& terminal : running) {
      terminal->signal(SIGKILL);
    }
  }
  // Every terminal thread ends before this returns: they publish through
  // the daemon's broadcast, whose executor goes away once shutdown is done.
  // The waiters see their children die and tell the exits first.
  std::vector<std::unique_ptr<Threads>> all;
  {
    std::lock_guard lock(m_threads_mutex);
    all.swap(m_threads);
  }
  for (auto& threads : all) {
    if (threads->waiter.joinable()) {
      threads->waiter.join();
    }
    threads->terminal->stop_reader();
    threads->join();
  }
}

// ---- helpers ----------------------------------------------------------------

std::string user_shell(const zav_core::Environment& environment) {
  if (auto shell = environment.get("SHELL"); shell && drivers::is_executable(*shell)) {
    return *shell;
  }
  // Debian has no zsh unless the owner installed it; the login shell from
  // the user database is the next best guess.
  if (drivers::is_executable("/bin/zsh")) {
    return "/bin/zsh";
  }
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_shell != nullptr && drivers::is_executable(found->pw_shell)) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

Result<TerminalRequest> resume_request(const types::Thread& thread, uint16_t cols, uint16_t rows) {
  if (thread.session.profile && thread.session.profile->starts_with("varne:")) {
    return Error::not_supported("Varne-only chats have no harness session to resume");
  }
  auto spec = zav_import::resume::resume_command(thread);
  if (!spec) {
    return Error::not_supported(
        fmt::format("{} sessions can't be resumed by id", thread.harness.wire_name()));
  }
  if (spec->cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*spec->cwd, ec)) {
      spec->cwd.reset();
    }
  }
  TerminalRequest request;
  request.title = fmt::format("{} · {}", thread.harness.wire_name(),
                              zav_import::util::truncate(thread.title, 60));
  request.spec = std::move(*spec);
  request.thread_id = thread.id;
  request.cols = cols;
  request.rows = rows;
  request.kind = types::TerminalKind::resume;
  return request;
}

// Terminal input keeps the texts and the report order clients already know;
// what is accepted is the same as everywhere.
Result<std::string> decode_input(std::string_view text) {
  using zav_core::encoding::Base64Error;
  constexpr zav_core::encoding::Base64Rules k_rules{
      zav_core::encoding::Base64Length::checked_last,
      zav_core::encoding::Base64MisplacedFill::symbol};
  auto decoded = zav_core::encoding::base64_decode_with(text, k_rules);
  if (auto* bytes = std::get_if<std::string>(&decoded)) {
    return std::move(*bytes);
  }
  const auto& error = std::get<Base64Error>(decoded);
  const auto byte = static_cast<uint8_t>(error.byte);
  switch (error.kind) {
    case Base64Error::Kind::length:
      return Error(fmt::format("Invalid input length: {}", error.offset));
    case Base64Error::Kind::symbol:
      return Error(fmt::format("Invalid symbol {}, offset {}.", byte, error.offset));
    case Base64Error::Kind::padding:
      return Error("Invalid padding");
    case Base64Error::Kind::last_symbol:
      return Error(fmt::format("Invalid last symbol {}, offset {}.", byte, error.offset));
  }
  return Error("Invalid input");  // not reached: every kind is worded above
}

}  // namespace zavd::terminals
