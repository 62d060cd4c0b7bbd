// Terminals as a WebSocket client sees them, against tmux in the same run.
//
// Throughput: a terminal `cat`s a 100 MB file; the time from the keystroke
// that starts the `cat` until the client holds its last byte (base64
// decoded, compared with what the terminal must have shown), against the
// same `cat` in a tmux pane piped into a file, taking turns. The daemon lets
// a client that falls behind skip batches rather than hold them without
// bound; the client counts what it skipped (a `seq` gap) and checks each
// later batch against the text where it fits.
// Latency: one keystroke at a time to a quiet terminal (`cat` waiting for a
// line, so the echo is the terminal's own), from the terminals.write sent to
// the "terminal.output" read; median and p99 against the 8 ms batch window
// plus 1 ms. Beside each of our keystrokes, one through a floor of plain
// threads that makes the same hand-offs with nothing else to do: a loopback
// TCP connection to a thread that writes the key to a pseudo-terminal running
// `cat`, a reader thread, a flusher that answers 8 ms after the read, and the
// connection back. What the floor misses, this machine cannot give. Figures
// only; run by hand:
//
//   build/bench/bin/terminal_bench [rounds] [keystrokes]

#include "platform/timers.hpp"
#include "support/child_process.hpp"
#include "zav_core/encoding.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t k_file_bytes = 100ULL * 1024 * 1024;
constexpr size_t k_line_bytes = 100;
constexpr std::string_view k_last_line = "the end of the bench's text";
constexpr double k_echo_target_ms = 9.0;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// Printable lines; what a terminal shows of them has "\r\n" for each "\n".
void write_source(const fs::path& path, std::string& shown) {
  std::string line(k_line_bytes, 'x');
  std::ofstream out(path, std::ios::binary);
  shown.reserve(k_file_bytes + k_file_bytes / k_line_bytes);
  for (size_t n = 0; n < k_file_bytes / k_line_bytes; ++n) {
    for (size_t i = 0; i + 1 < k_line_bytes; ++i) {
      line[i] = static_cast<char>(' ' + (n * 7 + i) % 95);
    }
    line.back() = '\n';
    out << line;
    shown.append(line, 0, k_line_bytes - 1);
    shown += "\r\n";
  }
  // A last line that appears nowhere else: the lines above repeat every 95.
  out << k_last_line << '\n';
  shown += k_last_line;
  shown += "\r\n";
}

// Where `batch` fits in `shown`, a client that has skipped batches no longer
// knowing where it stands: the lines repeat every 95, so the first place its
// start appears is as good as any, and the end of `shown` for the batch that
// holds the last line.
bool fits_somewhere(const std::string& shown, const std::string& batch) {
  if (batch.size() > shown.size()) {
    return false;
  }
  if (shown.compare(shown.size() - batch.size(), batch.size(), batch) == 0) {
    return true;
  }
  const size_t at = shown.find(std::string_view(batch).substr(0, 512));
  return at != std::string::npos && shown.compare(at, batch.size(), batch) == 0;
}

class Daemon {
 public:
  explicit Daemon(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir / "h");
    const std::map<std::string, std::optional<std::string>> env{{"HOME", (dir / "h").string()},
                                                                {"NO_COLOR", "1"},
                                                                {"ZAV_LOG", std::nullopt},
                                                                {"ZAV_DATA_DIR", std::nullopt},
                                                                {"ZAV_WS_PORT", std::nullopt}};
    m_child = std::make_unique<zav_test::ChildProcess>(
        ZAVD_PROGRAM,
        std::vector<std::string>{"--data-dir", (dir / "d").string(), "serve", "--ws-port", "0",
                                 "--no-initial-import"},
        env, (dir / "err").string());
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && m_child->running()) {
      if (fs::exists(dir / "d" / "daemon.json") &&
          read_file(dir / "err").find("zavd listening") != std::string::npos) {
        const json info = json::parse(read_file(dir / "d" / "daemon.json"));
        std::string url = info.at("wsUrl");
        url = url.substr(std::string_view("ws://127.0.0.1:").size());
        m_port = static_cast<uint16_t>(std::stoi(url.substr(0, url.find('/'))));
        return;
      }
      m_child->wait(20ms);
    }
    std::fprintf(stderr, "zavd did not start:\n%s\n", read_file(dir / "err").c_str());
    std::exit(1);
  }

  uint16_t port() const { return m_port; }
  std::string token() const { return read_file(m_dir / "d" / "token"); }

 private:
  fs::path m_dir;
  std::unique_ptr<zav_test::ChildProcess> m_child;
  uint16_t m_port = 0;
};

// One WebSocket client that has said hello.
class Client {
 public:
  Client(uint16_t port, const std::string& token) : m_ws(m_io) {
    m_ws.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    m_ws.next_layer().set_option(tcp::no_delay(true));
    m_ws.read_message_max(64 * 1024 * 1024);
    m_ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    call("hello", {{"protocolVersion", 1},
                   {"token", token},
                   {"client", {{"kind", "bench"}, {"version", "1"}}}});
  }

  void send(std::string_view method, const json& params) {
    const json r = {{"jsonrpc", "2.0"}, {"id", ++m_id}, {"method", method}, {"params", params}};
    m_ws.text(true);
    m_ws.write(net::buffer(r.dump()));
  }

  // The next message, padded for simdjson.
  simdjson::padded_string_view next() {
    m_buffer.clear();
    m_ws.read(m_buffer);
    m_text.assign(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
    m_text.reserve(m_text.size() + simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(m_text.data(), m_text.size(), m_text.capacity());
  }

  // Sends a request and gives its result, passing over notifications.
  json call(std::string_view method, const json& params) {
    send(method, params);
    while (true) {
      next();
      json message = json::parse(m_text);
      if (message.contains("id") && message["id"] == m_id) {
        if (!message.contains("result")) {
          std::fprintf(stderr, "%s failed: %s\n", std::string(method).c_str(),
                       message.dump().c_str());
          std::exit(1);
        }
        return message["result"];
      }
    }
  }

  simdjson::ondemand::parser& parser() { return m_parser; }

 private:
  net::io_context m_io;
  websocket::stream<tcp::socket> m_ws;
  beast::flat_buffer m_buffer;
  std::string m_text;
  simdjson::ondemand::parser m_parser;
  int m_id = 0;
};

json command_terminal(const std::string& script) {
  return {{"kind", "command"},
          {"cols", 80},
          {"rows", 24},
          {"spec",
           {{"program", "/bin/sh"},
            {"args", {"-c", script}},
            {"cwd", nullptr},
            {"env", json::array()},
            {"display", script}}}};
}

// A notification of terminal output: its terminal, seq and decoded bytes.
struct Output {
  bool is_output = false;
  std::string terminal;
  uint64_t seq = 0;
  std::string bytes;
};

Output read_output(Client& client) {
  auto text = client.next();
  Output out;
  auto doc = client.parser().iterate(text);
  std::string_view method;
  if (doc["method"].get_string().get(method) != simdjson::SUCCESS || method != "terminal.output") {
    return out;
  }
  auto params = doc["params"];
  std::string_view id;
  std::string_view data;
  if (params["terminalId"].get_string().get(id) != simdjson::SUCCESS ||
      params["seq"].get_uint64().get(out.seq) != simdjson::SUCCESS ||
      params["data"].get_string().get(data) != simdjson::SUCCESS) {
    return out;
  }
  auto bytes = zav_core::encoding::base64_decode(data);
  if (!bytes.ok()) {
    std::fprintf(stderr, "bad base64 in seq %llu\n", static_cast<unsigned long long>(out.seq));
    std::exit(1);
  }
  out.is_output = true;
  out.terminal = id;
  out.bytes = std::move(*bytes);
  return out;
}

// The daemon's terminal: seconds from the starting keystroke to the last byte.
// What a client fell behind by in one `cat`.
struct Skips {
  uint64_t batches = 0;
  size_t bytes_held = 0;
};

double zavd_cat(Client& client, const fs::path& source, const std::string& shown, Skips& skips) {
  const json info = client.call(
      "terminals.open",
      command_terminal(fmt::format("stty -echo; read go; exec cat '{}'", source.string())));
  const std::string id = info["id"];
  std::this_thread::sleep_for(300ms);  // the shell reaches its `read`
  const auto start = Clock::now();
  client.send("terminals.write",
              {{"terminalId", id}, {"data", zav_core::encoding::base64_encode("\n")}});
  size_t have = 0;  // bytes in order from the first, until a batch is skipped
  uint64_t seq = 0;
  bool skipped = false;
  std::string tail;  // the last bytes held, to see the last line arrive
  const std::string_view end = std::string_view(shown).substr(shown.size() - 64);
  while (tail.size() < end.size() || tail.compare(tail.size() - end.size(), end.size(), end) != 0) {
    Output out = read_output(client);
    if (!out.is_output || out.terminal != id) {
      continue;
    }
    if (out.seq != seq + 1) {
      skips.batches += out.seq - seq - 1;
      skipped = true;
    }
    seq = out.seq;
    const bool fits = skipped ? fits_somewhere(shown, out.bytes)
                              : have + out.bytes.size() <= shown.size() &&
                                    shown.compare(have, out.bytes.size(), out.bytes) == 0;
    if (!fits) {
      std::fprintf(stderr, "the output differs after byte %zu (seq %llu)\n", have,
                   static_cast<unsigned long long>(seq));
      std::exit(1);
    }
    have += skipped ? 0 : out.bytes.size();
    skips.bytes_held += out.bytes.size();
    tail += out.bytes;
    if (tail.size() > 4 * end.size()) {
      tail.erase(0, tail.size() - end.size());
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  client.call("terminals.kill", {{"terminalId", id}});
  return took;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The same `cat` in a tmux pane piped into a file.
double tmux_cat(const fs::path& dir, const fs::path& source, const std::string& shown) {
  const std::string tmux = fmt::format("tmux -L zav-bench-{} -f /dev/null", ::getpid());
  const fs::path out = dir / "tmux.out";
  fs::remove(out);
  const std::string pane =
      fmt::format("stty -echo; {} wait-for go; exec cat '{}'; sleep 5", tmux, source.string());
  if (run(fmt::format("{} new-session -d -s bench -x 80 -y 24 \"{}\"", tmux, pane)) != 0 ||
      run(fmt::format("{} pipe-pane -O -t bench 'cat > {}'", tmux, out.string())) != 0) {
    std::fprintf(stderr, "tmux failed\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  run(fmt::format("{} wait-for -S go", tmux));
  std::error_code ec;
  while (fs::file_size(out, ec) < shown.size() || ec) {
    std::this_thread::sleep_for(1ms);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (read_file(out) != shown) {
    std::fprintf(stderr, "tmux's output differs\n");
    std::exit(1);
  }
  run(fmt::format("{} kill-server 2>/dev/null", tmux));
  return took;
}

// The floor of a keystroke's echo: the daemon's hand-offs between threads
// and the kernel, on plain threads that do nothing else.
class PlainEcho {
 public:
  PlainEcho() {
    // Over loopback TCP without Nagle's delay, as the WebSocket client is.
    tcp::acceptor acceptor(m_io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    m_client_socket.connect(acceptor.local_endpoint());
    m_client_socket.set_option(tcp::no_delay(true));
    acceptor.accept(m_server_socket);
    m_server_socket.set_option(tcp::no_delay(true));
    m_client = m_client_socket.native_handle();
    m_server = m_server_socket.native_handle();
    m_child = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_child < 0) {
      std::perror("forkpty");
      std::exit(1);
    }
    if (m_child == 0) {
      ::execlp("cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    m_input = std::thread([this] {
      char key = 0;
      while (::read(m_server, &key, 1) == 1) {
        if (::write(m_master, &key, 1) != 1) {
          return;
        }
      }
    });
    m_reader = std::thread([this] {
      char buffer[16384];
      while (::read(m_master, buffer, sizeof(buffer)) > 0) {
        std::lock_guard lock(m_mutex);
        if (!m_read_at) {
          m_read_at = Clock::now();
          m_ready.notify_one();
        }
      }
      std::lock_guard lock(m_mutex);
      m_over = true;
      m_ready.notify_one();
    });
    m_flusher = std::thread([this] {
      platform::wake_on_time();
      while (true) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return m_read_at || m_over; });
        if (m_over) {
          return;
        }
        const auto closes = *m_read_at + 8ms;
        lock.unlock();
        std::this_thread::sleep_until(closes);
        lock.lock();
        m_read_at.reset();
        lock.unlock();
        if (::write(m_server, "x", 1) != 1) {
          return;
        }
      }
    });
  }
  ~PlainEcho() {
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
    ::shutdown(m_client, SHUT_RDWR);
    ::shutdown(m_server, SHUT_RDWR);
    ::close(m_master);
    for (std::thread* t : {&m_input, &m_reader, &m_flusher}) {
      t->join();
    }
  }

  // Milliseconds from the key sent to its echo back.
  double key(char c) {
    const auto start = Clock::now();
    char back = 0;
    if (::write(m_client, &c, 1) != 1 || ::read(m_client, &back, 1) != 1) {
      std::fprintf(stderr, "the floor's echo failed\n");
      std::exit(1);
    }
    return ms(Clock::now() - start);
  }
  // Lets earlier output pass unmeasured: what is not a key's echo.
  void settle() {
    std::this_thread::sleep_for(50ms);
    pollfd p{m_client, POLLIN, 0};
    char buffer[256];
    while (::poll(&p, 1, 0) > 0 && ::read(m_client, buffer, sizeof(buffer)) > 0) {
    }
  }

 private:
  net::io_context m_io;
  tcp::socket m_client_socket{m_io};
  tcp::socket m_server_socket{m_io};
  int m_client = -1;
  int m_server = -1;
  int m_master = -1;
  pid_t m_child = -1;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::optional<Clock::time_point> m_read_at;
  bool m_over = false;
  std::thread m_input;
  std::thread m_reader;
  std::thread m_flusher;
};

struct EchoTimes {
  std::vector<double> ours;
  std::vector<double> floor;
};

// Milliseconds from each terminals.write of one key to its echo, and from
// the floor's key to its echo, taking turns.
EchoTimes echo_latencies(Client& client, int keystrokes) {
  const json info = client.call("terminals.open", command_terminal("exec cat"));
  const std::string id = info["id"];
  PlainEcho plain;
  std::this_thread::sleep_for(300ms);
  plain.settle();
  EchoTimes out;
  const std::string key = zav_core::encoding::base64_encode("x");
  for (int n = 0; n < keystrokes; ++n) {
    // A line of cat's is 4 KiB at most; a newline every 64 keys, unmeasured.
    if (n % 64 == 63) {
      client.call("terminals.write",
                  {{"terminalId", id}, {"data", zav_core::encoding::base64_encode("\n")}});
      plain.key('\n');
      plain.settle();
    }
    const auto start = Clock::now();
    client.send("terminals.write", {{"terminalId", id}, {"data", key}});
    while (true) {
      Output o = read_output(client);
      if (o.is_output && o.terminal == id && o.bytes == "x") {
        break;
      }
    }
    out.ours.push_back(ms(Clock::now() - start));
    // Apart, so that no two keys share a batch.
    std::this_thread::sleep_for(20ms);
    out.floor.push_back(plain.key('x'));
    std::this_thread::sleep_for(20ms);
  }
  client.call("terminals.kill", {{"terminalId", id}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int keystrokes = argc > 2 ? std::atoi(argv[2]) : 500;
  char pattern[] = "/var/tmp/zav-terminal-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const fs::path source = dir / "source.txt";
  std::string shown;
  write_source(source, shown);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());

  Daemon daemon(dir);
  Client client(daemon.port(), daemon.token());
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int r = 0; r < rounds; ++r) {
    Skips skips;
    ours.push_back(zavd_cat(client, source, shown, skips));
    theirs.push_back(tmux_cat(dir, source, shown));
    std::printf(
        "round %d: zavd over WebSocket %.3f s (the client skipped %llu batches, held %.0f%% of "
        "the bytes), tmux into a file %.3f s\n",
        r + 1, ours.back(), static_cast<unsigned long long>(skips.batches),
        100.0 * static_cast<double>(skips.bytes_held) / static_cast<double>(shown.size()),
        theirs.back());
  }
  if (rounds > 0) {
    std::printf(
        "cat of 100 MB (%zu bytes shown): zavd median %.3f s (%.0f MB/s), tmux median %.3f s "
        "(%.0f MB/s)\n",
        shown.size(), percentile(ours, 0.5), 100 / percentile(ours, 0.5), percentile(theirs, 0.5),
        100 / percentile(theirs, 0.5));
  }

  const EchoTimes echo = echo_latencies(client, keystrokes);
  const double median = percentile(echo.ours, 0.5);
  const double p99 = percentile(echo.ours, 0.99);
  const double floor_median = percentile(echo.floor, 0.5);
  const double floor_p99 = percentile(echo.floor, 0.99);
  std::printf(
      "keystroke echo over %d keys: median %.2f ms, p99 %.2f ms, max %.2f ms (target "
      "%.0f ms): %s\n",
      keystrokes, median, p99, percentile(echo.ours, 1.0), k_echo_target_ms,
      median <= k_echo_target_ms && p99 <= k_echo_target_ms ? "met" : "missed");
  std::printf(
      "the floor's echo, key for key beside ours: median %.2f ms, p99 %.2f ms, max %.2f ms (%s "
      "the target)\n",
      floor_median, floor_p99, percentile(echo.floor, 1.0),
      floor_median <= k_echo_target_ms && floor_p99 <= k_echo_target_ms ? "within" : "beyond");
  ::getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
