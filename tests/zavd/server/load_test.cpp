// The daemon under load and under attack at once, over loopback: 50 clients
// each send 200 mixed good and bad requests, while three clients never read
// their replies, 200 WebSocket connections never say hello, 20 socket
// connections trickle a byte every 2 s and 20 WebSocket connections hold an
// unfinished 30 MiB message. Throughout, the owner's hello over the socket and
// over /ws must be quick, and the daemon's memory stay bounded; afterwards
// the strangers are gone, its memory is back near the start and no
// descriptor has leaked.

#include "daemon_fixture.hpp"
#include "support/child_process.hpp"
#include "support/process_state.hpp"
#include "support/sanitized.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zav_test::hello_line;
using zav_test::LineClient;
using zav_test::request;
using zav_test::resident_kb;

// Every owner hello must be answered throughout, each within a bound that a
// loaded machine (CI builds beside the tests) still keeps; how fast they are
// is a figure for the benchmark, printed here only. The sanitizers slow every
// step several times over.
#if ZAV_TEST_SANITIZED
constexpr auto k_hello_worst = 15000ms;
constexpr long k_memory_bound_kb = 1200 * 1024;
#else
constexpr auto k_hello_worst = 5000ms;
constexpr long k_memory_bound_kb = 300 * 1024;
#endif
// Memory allowed above the start once the attackers have gone: allocator
// caches, the statement cache and the page cache of a warmed-up store. The
// sanitizers' allocator keeps freed memory in quarantine and never hands it
// back, so there only the peak bound holds.
#if ZAV_TEST_SANITIZED
constexpr long k_memory_slack_kb = k_memory_bound_kb;
#else
constexpr long k_memory_slack_kb = 64 * 1024;
#endif

// A blocking loopback TCP connection with ten-second timeouts; -1 on failure.
int tcp_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

int unix_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) {
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the daemon has closed `fd`: end of stream or a reset, now.
bool closed_by_daemon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  char scratch[4096];
  const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The client half of a WebSocket: the upgrade and masked text frames.
std::string upgrade_request(uint16_t port) {
  return fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port);
}

bool read_upgrade_response(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
    if (!read_exact(fd, &c, 1)) {
      return false;
    }
    head += c;
  }
  return head.starts_with("HTTP/1.1 101");
}

// The head of a masked client text frame announcing `size` bytes.
std::string frame_head(uint64_t size) {
  std::string out{static_cast<char>(0x81)};
  if (size < 126) {
    out += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((size >> shift) & 0xff);
    }
  }
  out += std::string(4, '\0');  // a zero mask leaves the payload as it is
  return out;
}

std::optional<std::string> read_frame(int fd) {
  unsigned char head[2];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) {
    return std::nullopt;
  }
  uint64_t size = head[1] & 0x7f;
  if (size >= 126) {
    unsigned char ext[8];
    const size_t n = size == 126 ? 2 : 8;
    if (!read_exact(fd, reinterpret_cast<char*>(ext), n)) {
      return std::nullopt;
    }
    size = 0;
    for (size_t i = 0; i < n; ++i) {
      size = size << 8 | ext[i];
    }
  }
  std::string payload(size, '\0');
  if (!read_exact(fd, payload.data(), size)) {
    return std::nullopt;
  }
  return payload;
}

class LoadTest : public zav_test::DaemonTest {
 protected:
  // Threads whose default page of 200 makes a reply of about 100 KiB.
  void seed() {
    fs::create_directories(data_dir());
    auto store = zav_core::store::Store::open((data_dir() / "zav.db").string());
    ASSERT_TRUE(store.ok());
    std::vector<zav_core::store::ImportedThread> threads(2000);
    for (size_t i = 0; i < threads.size(); ++i) {
      auto& t = threads[i];
      t.import_key = fmt::format("codex:{}", i);
      t.import_path = fmt::format("/home/me/.codex/sessions/rollout-{}.jsonl", i);
      // Not `= "1"`: g++ 12 at -O3 warns falsely (-Wrestrict) on that assignment here.
      t.fingerprint.push_back('1');
      t.title = fmt::format("Thread {} about the flaky payment test in the billing service", i);
      t.harness = zav_protocol::types::Harness::codex;
      t.session_id = fmt::format("s{}", i);
      t.cwd = "/home/me/code/billing";
      t.project_root = t.cwd;
      t.updated_at = 1'700'000'000'000 + static_cast<int64_t>(i);
      t.created_at = t.updated_at;
      t.source = zav_protocol::types::ImportSource::codex;
    }
    ASSERT_TRUE(store->apply_import(threads, {}).ok());
  }

  uint16_t ws_port() {
    const json info = json::parse(zav_test::read_file(data_dir() / "daemon.json"));
    const std::string url = info.at("wsUrl");
    const size_t colon = url.rfind(':');
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
  }

  static size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
      ++n;
    }
    return n;
  }

  // The owner's hello on a fresh connection; its time, or none on failure.
  std::optional<std::chrono::milliseconds> socket_hello() {
    const auto start = Clock::now();
    LineClient c;
    if (!c.connect(socket_path()) || !c.send(hello_line(1, m_token))) {
      return std::nullopt;
    }
    auto reply = c.read_line(2 * k_hello_worst);
    if (!reply || reply->find("\"result\"") == std::string::npos) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::optional<std::chrono::milliseconds> ws_hello(uint16_t port) {
    const auto start = Clock::now();
    const int fd = tcp_connect(port);
    if (fd < 0) {
      return std::nullopt;
    }
    std::string hello = hello_line(1, m_token);
    hello.pop_back();
    const bool ok = send_all(fd, upgrade_request(port)) && read_upgrade_response(fd) &&
                    send_all(fd, frame_head(hello.size()) + hello);
    auto reply = ok ? read_frame(fd) : std::nullopt;
    ::close(fd);
    if (!reply || reply->find("\"result\"") == std::string::npos) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::string m_token;
};

TEST_F(LoadTest, ClientsAreServedAndTheOwnerGetsInWhileStrangersAndNonReadersAreBounded) {
  seed();
  auto daemon = start();
  ASSERT_TRUE(daemon->running());
  m_token = token();
  const uint16_t port = ws_port();
  const pid_t pid = daemon->pid();
  // Warmed up: one owner hello each way and a page, before the baseline.
  ASSERT_TRUE(socket_hello());
  ASSERT_TRUE(ws_hello(port));
  {
    LineClient c = authenticated();
    ASSERT_TRUE(c.send(request(1, "threads.list")));
    ASSERT_TRUE(c.read_line(30s));
  }
  std::this_thread::sleep_for(200ms);
  const long start_kb = resident_kb(pid);
  const size_t start_fds = open_descriptors(pid);
  ASSERT_GT(start_kb, 0);

  // Strangers that never say hello: idle upgraded WebSockets, tricklers on
  // the socket, and WebSockets holding a large unfinished message.
  std::vector<int> idle;
  std::vector<int> holders;
  std::vector<int> tricklers;
  for (int i = 0; i < 200; ++i) {
    const int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, upgrade_request(port)));
    idle.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    const int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, upgrade_request(port)) && read_upgrade_response(fd));
    ASSERT_TRUE(send_all(fd, frame_head(30 * 1024 * 1024) + std::string(60 * 1024, 'a')));
    holders.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    const int fd = unix_connect(socket_path());
    ASSERT_GE(fd, 0);
    tricklers.push_back(fd);
  }
  const auto attack_start = Clock::now();

  std::atomic<bool> stop{false};
  // Three owner's clients that send pages and never read a reply.
  std::vector<std::thread> non_readers;
  std::vector<int> non_reader_fds;
  for (int i = 0; i < 3; ++i) {
    const int fd = unix_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, hello_line(0, m_token)));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    non_reader_fds.push_back(fd);
    non_readers.emplace_back([fd, &stop] {
      const std::string page = request(1, "threads.list");
      size_t offset = 0;
      while (!stop) {
        const ssize_t n = ::send(fd, page.data() + offset, page.size() - offset, MSG_NOSIGNAL);
        if (n > 0) {
          offset = (offset + static_cast<size_t>(n)) % page.size();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          std::this_thread::sleep_for(5ms);
        } else {
          return;
        }
      }
    });
  }
  std::thread trickle([&] {
    while (!stop) {
      for (const int fd : tricklers) {
        ::send(fd, "[", 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 20 && !stop; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
  });

  // The owner, and the watch on memory, throughout.
  std::mutex mutex;
  std::vector<std::string> owner_failures;
  std::vector<std::chrono::milliseconds> owner_times;
  long peak_kb = 0;
  std::thread watch([&] {
    while (!stop) {
      peak_kb = std::max(peak_kb, resident_kb(pid));
      const auto by_socket = socket_hello();
      const auto by_ws = ws_hello(port);
      const std::lock_guard lock(mutex);
      for (const auto& [how, took] : {std::pair{"socket", by_socket}, std::pair{"/ws", by_ws}}) {
        if (!took) {
          owner_failures.push_back(fmt::format("{}: no answer", how));
        } else {
          owner_times.push_back(*took);
          if (*took >= k_hello_worst) {
            owner_failures.push_back(fmt::format("{}: {} ms", how, took->count()));
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // 50 clients × 200 requests, good and bad, in windows of 25.
  std::atomic<int> answered{0};
  std::vector<std::string> client_failures;
  std::vector<std::thread> clients;
  for (int n = 0; n < 50; ++n) {
    clients.emplace_back([&, n] {
      auto fail = [&](std::string why) {
        const std::lock_guard lock(mutex);
        client_failures.push_back(fmt::format("client {}: {}", n, why));
      };
      LineClient c;
      if (!c.connect(socket_path()) || !c.send(hello_line(-1, m_token)) || !c.read_line(30s)) {
        return fail("no hello");
      }
      for (int start = 0; start < 200; start += 25) {
        std::string batch;
        std::map<int, std::string> pending;
        int bad = 0;
        for (int id = start; id < start + 25; ++id) {
          if (id % 5 == 0) {
            batch += "x\n";
            ++bad;
          }
          const std::string method = id % 3 == 0   ? "no.such.method"
                                     : id % 3 == 1 ? "settings.get"
                                                   : "threads.list";
          const json params = method == "threads.list" ? json{{"limit", 5}} : json(nullptr);
          batch += request(id, method, params);
          pending[id] = method;
        }
        if (!c.send(batch)) {
          return fail("send failed");
        }
        while (!pending.empty() || bad > 0) {
          auto line = c.read_line(60s);
          if (!line) {
            return fail(fmt::format("{} answers missing", pending.size() + bad));
          }
          const json reply = json::parse(*line);
          if (reply["id"].is_null()) {
            if (reply["error"]["code"] != -32700 || bad == 0) {
              return fail("unexpected " + *line);
            }
            --bad;
            continue;
          }
          auto it = pending.find(reply["id"].get<int>());
          if (it == pending.end()) {
            return fail("answer to nothing " + *line);
          }
          const bool right =
              it->second == "no.such.method" ? reply["error"]["code"] == -32601
              : it->second == "settings.get"
                  ? reply["result"] == json({{"compactAt", nullptr}})
                  : reply["result"]["total"] == 2000 && reply["result"]["items"].size() == 5;
          if (!right) {
            return fail("wrong answer " + line->substr(0, 200));
          }
          pending.erase(it);
          ++answered;
        }
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(answered, 50 * 200);
  EXPECT_EQ(client_failures, std::vector<std::string>{});

  // Every stranger is closed by the daemon once its time to say hello is up.
  std::vector<int> strangers = idle;
  strangers.insert(strangers.end(), holders.begin(), holders.end());
  strangers.insert(strangers.end(), tricklers.begin(), tricklers.end());
  size_t still_open = strangers.size();
  // Their 10 s ran out long ago; a slow machine (or a sanitizer) may only
  // get here late, so the daemon still gets a few seconds to be seen closing.
  const auto give_up = std::max(attack_start + 40s, Clock::now() + 15s);
  while (Clock::now() < give_up) {
    still_open = static_cast<size_t>(std::count_if(strangers.begin(), strangers.end(),
                                                   [](int fd) { return !closed_by_daemon(fd); }));
    if (still_open == 0) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(still_open, 0u) << "strangers still connected 40 s on";
  // And an owner's hello now, with the non-readers still at it.
  std::this_thread::sleep_for(1s);

  stop = true;
  watch.join();
  trickle.join();
  for (auto& t : non_readers) {
    t.join();
  }
  for (const int fd : non_reader_fds) {
    ::close(fd);
  }
  for (const int fd : strangers) {
    ::close(fd);
  }
  EXPECT_EQ(owner_failures, std::vector<std::string>{});
  ASSERT_FALSE(owner_times.empty());
  std::sort(owner_times.begin(), owner_times.end());
  const auto p90 = owner_times[owner_times.size() * 9 / 10];
  std::cout << owner_times.size() << " owner hellos under the load: nine in ten within "
            << p90.count() << " ms, the slowest " << owner_times.back().count() << " ms\n";
  EXPECT_LT(peak_kb, k_memory_bound_kb) << "peak resident memory";

  // Everything the attackers made the daemon hold is given back.
  size_t fds = 0;
  long now_kb = 0;
  const auto settle = Clock::now();
  do {
    std::this_thread::sleep_for(200ms);
    fds = open_descriptors(pid);
    now_kb = resident_kb(pid);
  } while ((fds != start_fds || now_kb > start_kb + k_memory_slack_kb) &&
           Clock::now() - settle < 15s);
  EXPECT_EQ(fds, start_fds) << "descriptors before the load and after it";
  EXPECT_LT(now_kb, start_kb + k_memory_slack_kb)
      << "resident memory: " << start_kb << " kB at the start, peak " << peak_kb << " kB";
  EXPECT_TRUE(daemon->running());
  EXPECT_TRUE(socket_hello());
}

}  // namespace
}  // namespace zavd

namespace zavd {
namespace {

// Strangers who hold every place for a connection that has not said hello,
// and open a new one as soon as one is closed, cannot keep the owner out:
// a newcomer closes the idle one that waited longest once it has had its
// time, so the owner's connection, queued behind the strangers' own, gets a
// place and keeps it long enough to say hello. Under a 512-descriptor limit
// the cap is 128, which leaves the owner descriptors; afterwards every
// stranger's descriptor is back.
TEST_F(LoadTest, StrangersRenewingEveryPlaceCannotKeepTheOwnerOut) {
  auto args = serve_args();
  args.insert(args.begin(), {"--nofile=512:512", ZAVD_PROGRAM});
  auto daemon = std::make_unique<zav_test::ChildProcess>("/usr/bin/prlimit", args, env(),
                                                         (m_tmp / "err0").string());
  const auto started = Clock::now() + 30s;
  while (Clock::now() < started && daemon->running() &&
         !(fs::exists(data_dir() / "daemon.json") && LineClient().connect(socket_path()))) {
    daemon->wait(20ms);
  }
  ASSERT_TRUE(daemon->running()) << log();
  m_token = token();
  const uint16_t port = ws_port();
  const size_t before = open_descriptors(daemon->pid());

  std::atomic<bool> stop{false};
  std::atomic<size_t> opened{0};
  std::vector<std::thread> strangers;
  // However the test ends, the strangers stop before the daemon goes.
  const auto stop_strangers = [&] {
    stop = true;
    for (auto& t : strangers) {
      if (t.joinable()) {
        t.join();
      }
    }
  };
  struct Stopper {
    std::function<void()> stop;
    ~Stopper() { stop(); }
  } stopper{stop_strangers};
  for (int s = 0; s < 4; ++s) {
    strangers.emplace_back([&, s] {
      // Each holds 80 places, 320 in all (more than the cap could ever be),
      // and renews each one closed: half
      // plain HTTP connections that send nothing, half WebSocket connections
      // that never say hello.
      const auto open = [&]() -> int {
        const int fd = tcp_connect(port);
        if (fd >= 0 && s % 2 == 1 &&
            !(send_all(fd, upgrade_request(port)) && read_upgrade_response(fd))) {
          ::close(fd);
          return -1;
        }
        return fd;
      };
      std::vector<int> held(80, -1);
      while (!stop) {
        for (int& fd : held) {
          if (fd >= 0 && closed_by_daemon(fd)) {
            ::close(fd);
            fd = -1;
          }
          if (fd < 0 && !stop) {
            fd = open();
            opened += fd >= 0 ? 1 : 0;
          }
        }
      }
      for (const int fd : held) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
    });
  }
  // The strangers fill every place before the owner comes.
  while (opened < 400 && Clock::now() < started + 60s) {
    std::this_thread::sleep_for(10ms);
  }
#if ZAV_TEST_SANITIZED
  constexpr auto k_owner_bound = 10s;
#else
  constexpr auto k_owner_bound = 2s;
#endif
  for (int i = 0; i < 6; ++i) {
    const auto over_ws = ws_hello(port);
    ASSERT_TRUE(over_ws) << "the owner's hello over /ws failed, try " << i;
    EXPECT_LT(*over_ws, k_owner_bound);
    const auto over_socket = socket_hello();
    ASSERT_TRUE(over_socket) << "the owner's hello over the socket failed, try " << i;
    EXPECT_LT(*over_socket, k_owner_bound);
  }
  stop_strangers();
  EXPECT_GE(opened, 400u);
  // Judged on the reading that ended the wait: connections the strangers
  // left in the listener's queue are still accepted and closed after it,
  // each holding a descriptor for a moment.
  const auto deadline = Clock::now() + 15s;
  size_t now_open = open_descriptors(daemon->pid());
  while (now_open > before + 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now_open = open_descriptors(daemon->pid());
  }
  EXPECT_LE(now_open, before + 2);
  EXPECT_TRUE(daemon->running()) << log();
}

}  // namespace
}  // namespace zavd
