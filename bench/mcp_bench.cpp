// The coordinator's `list_threads` tool over loopback HTTP against 10,000
// stored threads, beside a plain `threads.list` over the Unix socket in the
// same run: median and p99 round trip of each, one request at a time, the
// two taking turns so that both see the same load on the machine.
//
// The tool key comes from a coordinator thread running the real pi against
// the scripted model, so it needs scripts/peers' pi and a loopback network
// namespace (entered first thing, like the peer tests). Figures only; it
// fails only when the daemon or the coordinator does not start or a request
// goes unanswered.
//
//   build/bench/bin/mcp_bench [rounds, default 1000]

#include "seeded_threads.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t k_threads = 10'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void seed(const fs::path& db) {
  if (auto failed = zav_bench::seed_threads(db, k_threads); !failed.empty()) {
    fail(failed);
  }
}

class Daemon {
 public:
  Daemon(const fs::path& root, const std::map<std::string, std::string>& vars) : m_root(root) {
    fs::create_directories(root / "d");
    seed(root / "d" / "zav.db");
    std::map<std::string, std::optional<std::string>> env = {
        {"NO_COLOR", "1"}, {"ZAV_LOG", "warn"}, {"ZAV_DATA_DIR", std::nullopt}};
    for (const auto& [name, value] : vars) {
      env[name] = value;
    }
    m_child = std::make_unique<zav_test::ChildProcess>(
        ZAVD_PROGRAM,
        std::vector<std::string>{"--data-dir", (root / "d").string(), "serve", "--ws-port", "0",
                                 "--no-initial-import"},
        env, (root / "err").string());
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && m_child->running()) {
      if (fs::exists(root / "d" / "daemon.json") && m_client.connect(socket())) {
        break;
      }
      m_child->wait(20ms);
    }
    m_client.send(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"protocolVersion":1,)"
                  R"("token":")" +
                  zav_test::read_file(root / "d" / "token") +
                  R"(","client":{"kind":"bench","version":"1"}}})"
                  "\n");
    if (!m_client.read_line(10s)) {
      fail("zavd did not start:\n" + zav_test::read_file(root / "err"));
    }
  }

  std::string socket() const { return (m_root / "d" / "zavd.sock").string(); }

  // The answer's "result"; fails the run on an error or no answer.
  json call(const std::string& method, const json& params) {
    const int id = ++m_id;
    m_client.send(
        json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() +
        "\n");
    while (auto line = m_client.read_line(std::chrono::milliseconds(90000))) {
      json message = json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        if (!message.contains("result")) {
          fail(method + ": " + message.dump() + "\n" + zav_test::read_file(m_root / "err"));
        }
        return message["result"];
      }
    }
    fail(method + " went unanswered");
  }

  uint16_t http_port() const {
    const json info = json::parse(zav_test::read_file(m_root / "d" / "daemon.json"));
    const std::string url = info.at("wsUrl");
    const std::string rest = url.substr(url.rfind(':') + 1);
    return static_cast<uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
  }

  // The tool key the daemon gave the pi working in the coordinator's folder.
  std::string tool_key() const {
    const fs::path tavo = fs::canonical(m_root / "d" / "tavo");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "cwd", error) != tavo || error) {
        continue;
      }
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      for (std::string var; std::getline(in, var, '\0');) {
        if (var.starts_with("ZAV_MCP_TOKEN=")) {
          return var.substr(14);
        }
      }
    }
    fail("no process in the coordinator's folder holds a tool key");
  }

 private:
  fs::path m_root;
  std::unique_ptr<zav_test::ChildProcess> m_child;
  zav_test::LineClient m_client;
  int m_id = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  std::string why;
  if (!zav_test::enter_loopback_namespace(&why)) {
    fail("no loopback namespace: " + why);
  }
  auto pi = zav_test::find_peer("pi", &why);
  if (!pi) {
    fail(why);
  }
  zav_test::TempDir tmp;
  zav_test::ScriptedModel model(tmp.path());
  if (!model.running()) {
    fail("the scripted model did not start: " + model.stderr_text());
  }
  fs::create_directories(tmp / "h");
  Daemon daemon(tmp.path(), zav_test::pi_home(tmp / "h", *pi, model));

  std::string coordinator;
  for (const auto& agent : daemon.call("agents.list", nullptr)) {
    if (agent.value("coordinator", false)) {
      coordinator = agent["id"];
    }
  }
  daemon.call("threads.start",
              {{"agentId", coordinator}, {"text", "SAY:ready"}, {"model", "fake/fake-model"}});
  const std::string key = daemon.tool_key();

  zav_test::HttpClient http;
  if (!http.connect(daemon.http_port())) {
    fail("connect to the HTTP port");
  }
  const std::vector<std::string> headers = {"Authorization: Bearer " + key,
                                            "Content-Type: application/json"};
  const std::string tool_call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                R"("params":{"name":"list_threads","arguments":{}}})";
  // What the tool asks the store for.
  const json page = {{"limit", 20}, {"coordinator", false}};

  std::vector<double> over_http;
  std::vector<double> over_socket;
  for (int i = 0; i < rounds + 20; ++i) {
    auto began = Clock::now();
    const auto reply = http.post("/mcp", headers, tool_call);
    const double http_ms = ms(Clock::now() - began);
    if (!reply || reply->status != 200 ||
        reply->body.find(R"("isError":false)") == std::string::npos) {
      fail("tools/call list_threads: " + (reply ? reply->body : std::string("no answer")));
    }
    began = Clock::now();
    const json listed = daemon.call("threads.list", page);
    const double socket_ms = ms(Clock::now() - began);
    if (listed["items"].size() != 20) {
      fail("threads.list gave " + listed.dump().substr(0, 200));
    }
    if (i >= 20) {  // the first ones warm the caches
      over_http.push_back(http_ms);
      over_socket.push_back(socket_ms);
    }
  }
  fmt::print("{} rounds against {} threads, 20 rows each\n", rounds, k_threads);
  fmt::print("tools/call list_threads over HTTP: median {:.2f} ms, p99 {:.2f} ms\n",
             percentile(over_http, 0.5), percentile(over_http, 0.99));
  fmt::print("threads.list over the socket:      median {:.2f} ms, p99 {:.2f} ms\n",
             percentile(over_socket, 0.5), percentile(over_socket, 0.99));
  return 0;
}
