// The event pump under load, in one process: the daemon's state with 8
// scripted drivers attached (no harness process), the Unix-socket server
// with 10 authenticated clients, and every pump on one io_context thread so
// that the pumps share one core. Reports:
// (a) daemon heap per idle live session (the driver's queues and runner-side
//     ends included, the harness's own process excluded), from glibc's
//     in-use heap before and after the 8 attaches; target under 64 KiB;
// (b) added latency from a driver's send to a client's receipt at 1,000
//     events/s, median and p99 over every client in each of five rounds of
//     3 s, and the median round's; target p99 under 1 ms. Beside each
//     round, one through a floor of plain threads that makes the same
//     hand-offs with nothing else to do (a relay for the pump, a writer for
//     the server, the same clients on a socket of their own): what the
//     floor misses, this machine cannot give;
// (c) events per second through the pumps while each driver sends partials
//     and items as fast as it can (3 partials to 1 item; the partial
//     throttle drops most partials, as it does in use); target 100,000/s.
// Fails when a target is missed.
//
//   build/bench/bin/live_pump_bench

#include "support/async.hpp"
#include "support/child_process.hpp"
#include "zav_import/importer.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/server/admission.hpp"
#include "zavd/server/server.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include <malloc.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
namespace live = zavd::live;
namespace drivers = zavd::drivers;
namespace types = zav_protocol::types;
using zav_protocol::live::TranscriptItem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t k_sessions = 8;
constexpr size_t k_clients = 10;
constexpr int k_latency_events = 3000;  // 3 s at 1,000 events/s
constexpr int k_latency_rounds = 5;
constexpr int k_flood_events = 250'000;  // per session

// A source whose folders are never there: the re-imports after each driver
// ends read nothing.
class AbsentImporter final : public zav_import::Importer {
 public:
  explicit AbsentImporter(types::ImportSource source) : m_source(source) {}
  types::ImportSource kind() const override { return m_source; }
  std::vector<fs::path> paths() const override { return {}; }
  bool present() const override { return false; }
  zav_core::Status scan(zav_import::ScanCtx&) const override { return zav_core::ok(); }
  zav_core::Result<std::vector<TranscriptItem>> transcript(const types::Thread&) const override {
    return std::vector<TranscriptItem>();
  }

 private:
  types::ImportSource m_source;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One client over a socket: counts thread.event lines and, while asked,
// records the latency of items whose text is "L{send time in ns}". Says
// hello first when given a token.
class Client {
 public:
  Client(const std::string& socket, const std::optional<std::string>& token) {
    if (!m_line.connect(socket)) {
      return;
    }
    if (token) {
      m_line.send(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"protocolVersion":1,)"
                  R"("token":")" +
                  *token + R"(","client":{"kind":"bench","version":"1"}}})" + "\n");
      auto reply = m_line.read_line();
      m_ready = reply && reply->find("\"result\"") != std::string::npos;
    } else {
      m_ready = true;
    }
    if (m_ready) {
      m_thread = std::thread([this] { read_loop(); });
    }
  }
  ~Client() {
    m_stop = true;
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  bool ready() const { return m_ready; }
  size_t received() const { return m_received; }
  // The latencies recorded since the last call.
  std::vector<double> take_latencies_us() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_latencies, {});
  }

 private:
  void read_loop() {
    static constexpr std::string_view k_marker = R"("text":"L)";
    while (!m_stop) {
      auto line = m_line.read_line(100ms);
      if (!line) {
        continue;
      }
      const int64_t at = now_ns();
      if (line->find("thread.event") == std::string::npos) {
        continue;
      }
      ++m_received;
      const auto marker = line->find(k_marker);
      if (marker == std::string::npos) {
        continue;
      }
      const int64_t sent = std::stoll(line->substr(marker + k_marker.size()));
      std::lock_guard lock(m_mutex);
      m_latencies.push_back(static_cast<double>(at - sent) / 1000.0);
    }
  }

  zav_test::LineClient m_line;
  bool m_ready = false;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_received{0};
  std::mutex m_mutex;
  std::vector<double> m_latencies;
  std::thread m_thread;
};

// Texts passed from one plain thread to another.
class Handoff {
 public:
  void push(std::string text) {
    {
      std::lock_guard lock(m_mutex);
      m_items.push_back(std::move(text));
    }
    m_ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_one();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return !m_items.empty() || m_closed; });
    if (m_items.empty()) {
      return std::nullopt;
    }
    std::string text = std::move(m_items.front());
    m_items.pop_front();
    return text;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_items;
  bool m_closed = false;
};

// The floor of a receipt: a relay thread where the pump is, a writer thread
// where the server is, writing each line to every client's socket.
class PlainFanOut {
 public:
  explicit PlainFanOut(const std::string& socket) {
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 64) != 0) {
      std::perror("the floor's socket");
      std::exit(1);
    }
    m_relay = std::thread([this] {
      while (auto text = m_in.pop()) {
        m_out.push(std::move(*text));
      }
      m_out.close();
    });
    m_writer = std::thread([this] {
      while (auto text = m_out.pop()) {
        std::lock_guard lock(m_clients_mutex);
        for (int fd : m_clients) {
          (void)!::send(fd, text->data(), text->size(), MSG_NOSIGNAL);
        }
      }
    });
  }
  ~PlainFanOut() {
    m_in.close();
    m_relay.join();
    m_writer.join();
    for (int fd : m_clients) {
      ::close(fd);
    }
    ::close(m_listener);
  }
  // Takes one client that has connected; false when none could be taken.
  bool accept_one() {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    std::lock_guard lock(m_clients_mutex);
    m_clients.push_back(fd);
    return true;
  }
  void send(int64_t at) {
    m_in.push(fmt::format(R"({{"method":"thread.event","text":"L{}"}})"
                          "\n",
                          at));
  }

 private:
  int m_listener = -1;
  Handoff m_in;
  Handoff m_out;
  std::mutex m_clients_mutex;
  std::vector<int> m_clients;
  std::thread m_relay;
  std::thread m_writer;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  std::string pattern = "/tmp/zav-pump-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  zavd::runtime::BlockingPool pool{4};
  auto opened = zavd::app::open_state(root / "d", pool);
  if (!opened.ok()) {
    std::printf("state: %s\n", opened.error().one_line().c_str());
    return 1;
  }
  auto state = *opened;
  state->live().set_importers(
      [](types::ImportSource source) { return std::make_unique<AbsentImporter>(source); });
  std::mutex drivers_mutex;
  std::vector<drivers::EventSender> senders;
  std::vector<drivers::CommandReceiver> commands;
  state->set_driver_starter([&](drivers::DriverOptions) -> zav_core::Result<drivers::DriverHandle> {
    auto [command_tx, command_rx] = zavd::runtime::make_queue<drivers::DriverCommand>();
    auto [event_tx, event_rx] = zavd::runtime::make_queue<drivers::DriverEvent>();
    drivers::DriverHandle handle;
    handle.commands = std::move(command_tx);
    handle.events = std::make_unique<drivers::EventReceiver>(std::move(event_rx));
    std::lock_guard lock(drivers_mutex);
    senders.push_back(std::move(event_tx));
    commands.push_back(std::move(command_rx));
    return handle;
  });

  // The pumps run where their attach ran: one thread, one core.
  net::io_context pump_io;
  auto pump_work = net::make_work_guard(pump_io);
  std::thread pump_thread([&] { pump_io.run(); });
  net::io_context server_io;
  auto server_work = net::make_work_guard(server_io);
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 3; ++i) {
    server_threads.emplace_back([&] { server_io.run(); });
  }
  const std::string socket = (root / "d" / "s.sock").string();
  net::local::stream_protocol::acceptor acceptor(server_io,
                                                 net::local::stream_protocol::endpoint(socket));
  auto admission = std::make_shared<zavd::server::Admission>();
  net::co_spawn(server_io, zavd::server::unix_accept_loop(state, std::move(acceptor), admission),
                [](std::exception_ptr) {});
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < k_clients; ++i) {
    clients.push_back(std::make_unique<Client>(socket, state->token()));
    if (!clients.back()->ready()) {
      std::printf("client %zu could not say hello\n", i);
      return 1;
    }
  }
  const std::string floor_socket = (root / "floor.sock").string();
  PlainFanOut plain(floor_socket);
  std::vector<std::unique_ptr<Client>> floor_clients;
  for (size_t i = 0; i < k_clients; ++i) {
    floor_clients.push_back(std::make_unique<Client>(floor_socket, std::nullopt));
    if (!floor_clients.back()->ready() || !plain.accept_one()) {
      std::printf("floor client %zu could not connect\n", i);
      return 1;
    }
  }

  // (a) Memory of idle live sessions.
  std::vector<std::shared_ptr<live::LiveSession>> sessions;
  const size_t heap_before = heap_in_use();
  for (size_t i = 0; i < k_sessions; ++i) {
    sessions.push_back(
        state->live().get_or_insert(fmt::format("thread-{}", i), types::ImportSource::pi));
    drivers::DriverOptions options;
    options.harness = types::Harness::pi;
    auto attached = zav_test::spawn_future(
                        pump_io, live::attach_driver(state, sessions.back(), std::move(options)))
                        .get();
    if (!attached.ok()) {
      std::printf("attach: %s\n", attached.error().one_line().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(100ms);
  const double per_session_kib =
      static_cast<double>(heap_in_use() - heap_before) / k_sessions / 1024.0;

  // (b) Latency at 1,000 events/s. A spinning in-process subscriber tells
  // the pump's share (the driver's send to the broadcast) from the rest (the
  // connections' writes and the clients' wake-ups).
  std::atomic<bool> spinning{true};
  std::vector<double> pump_latencies;
  std::thread spinner([&, events = state->events().subscribe()]() mutable {
    while (spinning) {
      auto got = events.try_recv();
      if (!got || !got->item) {
        std::this_thread::yield();
        continue;
      }
      const int64_t at = now_ns();
      const auto& params = (*got->item)->params;
      if (!params.contains("item")) {
        continue;
      }
      const std::string& text = params["item"]["text"].get_ref<const std::string&>();
      if (text.starts_with("L")) {
        pump_latencies.push_back(static_cast<double>(at - std::stoll(text.substr(1))) / 1000.0);
      }
    }
  });
  // Rounds, each with its own median and p99: one stall of the virtual
  // machine in a 3 s run decides a p99 by itself; the figure is the median
  // round.
  const auto tick = 1ms;
  struct Rounds {
    std::vector<double> medians;
    std::vector<double> p99s;
    size_t receipts = 0;
  };
  auto run_round = [&](Rounds& rounds, std::vector<std::unique_ptr<Client>>& readers,
                       const auto& send) {
    auto next = Clock::now();
    for (int i = 0; i < k_latency_events; ++i) {
      next += tick;
      std::this_thread::sleep_until(next);
      send(i);
    }
    std::this_thread::sleep_for(300ms);
    std::vector<double> latencies;
    for (auto& client : readers) {
      auto mine = client->take_latencies_us();
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    }
    rounds.receipts += latencies.size();
    rounds.medians.push_back(percentile(latencies, 0.5));
    rounds.p99s.push_back(percentile(latencies, 0.99));
  };
  Rounds ours;
  Rounds floor_rounds;
  for (int round = 0; round < k_latency_rounds; ++round) {
    run_round(ours, clients, [&](int i) {
      TranscriptItem item{TranscriptItem::Assistant{fmt::format("L{}", now_ns()), std::nullopt}, 0};
      senders[static_cast<size_t>(i) % k_sessions].send(drivers::event::Item{std::move(item)});
    });
    run_round(floor_rounds, floor_clients, [&](int) { plain.send(now_ns()); });
  }
  spinning = false;
  spinner.join();
  floor_clients.clear();
  const double median_us = percentile(ours.medians, 0.5);
  const double p99_us = percentile(ours.p99s, 0.5);
  const size_t receipts = ours.receipts;
  const auto [least_p99, most_p99] = std::minmax_element(ours.p99s.begin(), ours.p99s.end());
  const double floor_p99_us = percentile(floor_rounds.p99s, 0.5);
  const auto [least_floor_p99, most_floor_p99] =
      std::minmax_element(floor_rounds.p99s.begin(), floor_rounds.p99s.end());

  // (c) Every driver floods its pump, then stops; the pumps are done when
  // every session's driver-stopped watch reads true.
  std::vector<zavd::runtime::Watch<bool>::Receiver> stopped;
  for (const auto& session : sessions) {
    stopped.push_back(*session->lock()->stopped);
  }
  size_t received_before = 0;
  for (auto& client : clients) {
    received_before += client->received();
  }
  const auto start = Clock::now();
  std::vector<std::thread> feeders;
  for (size_t s = 0; s < k_sessions; ++s) {
    feeders.emplace_back([&, s] {
      const auto& sender = senders[s];
      std::string text;
      for (int i = 0; i < k_flood_events; ++i) {
        text += 'x';
        if (text.size() > 200) {
          text.resize(1);
        }
        if (i % 4 == 3) {
          sender.send(drivers::event::Item{
              TranscriptItem{TranscriptItem::Assistant{text, std::nullopt}, 0}});
        } else {
          sender.send(drivers::event::Partial{types::PartialKind::assistant, text});
        }
      }
      sender.send(drivers::event::Exited{});
    });
  }
  for (auto& feeder : feeders) {
    feeder.join();
  }
  const auto sent = Clock::now();
  for (auto& watch : stopped) {
    while (!watch.get()) {
      std::this_thread::sleep_for(100us);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double send_seconds = std::chrono::duration<double>(sent - start).count();
  const double total = static_cast<double>(k_sessions) * (k_flood_events + 1);
  std::this_thread::sleep_for(500ms);
  size_t received_after = 0;
  for (auto& client : clients) {
    received_after += client->received();
  }

  std::printf("(a) daemon heap per idle live session   %8.1f KiB\n", per_session_kib);
  std::printf(
      "(b) %zu clients, 1,000 events/s, %d rounds of %d events, %zu receipts: added latency "
      "median %.0f us, p99 %.0f us (median round; p99 of the rounds %.0f-%.0f us)\n",
      k_clients, k_latency_rounds, k_latency_events, receipts, median_us, p99_us, *least_p99,
      *most_p99);
  std::printf("    of which driver to broadcast (the pump): median %.0f us, p99 %.0f us\n",
              percentile(pump_latencies, 0.5), percentile(pump_latencies, 0.99));
  std::printf(
      "    the floor, round for round beside ours: median %.0f us, p99 %.0f us (p99 of the "
      "rounds %.0f-%.0f us)\n",
      percentile(floor_rounds.medians, 0.5), floor_p99_us, *least_floor_p99, *most_floor_p99);
  std::printf(
      "(c) %zu sessions x %d events through the pumps on one thread: %.2f s "
      "(drivers sent in %.2f s), %.0f events/s\n",
      k_sessions, k_flood_events, seconds, send_seconds, total / seconds);
  std::printf(
      "    clients received %.0f thread.event lines each meanwhile "
      "(the broadcast keeps the newest 4,096 for a client that falls behind)\n",
      static_cast<double>(received_after - received_before) / k_clients);

  clients.clear();
  pump_work.reset();
  server_work.reset();
  pump_io.stop();
  server_io.stop();
  pump_thread.join();
  for (auto& thread : server_threads) {
    thread.join();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);

  bool ok = true;
  if (per_session_kib >= 64.0) {
    std::printf("FAIL: 64 KiB or more per idle live session\n");
    ok = false;
  }
  if (p99_us >= 1000.0) {
    std::printf("FAIL: p99 added latency of 1 ms or more\n");
    ok = false;
  }
  if (total / seconds < 100'000.0) {
    std::printf("FAIL: under 100,000 events/s through the pumps\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
