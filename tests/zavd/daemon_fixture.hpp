#pragma once
// The fixture of the end-to-end tests: the real zavd program serving a short
// temp data directory, with a temp home, spoken to over its Unix socket with
// JSON-RPC lines.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_test {

// One request line.
inline std::string request(const nlohmann::json& id, std::string_view method,
                           const nlohmann::json& params = nullptr) {
  nlohmann::json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) {
    r["params"] = params;
  }
  return r.dump() + "\n";
}

inline std::string hello_line(const nlohmann::json& id, std::string_view token,
                              uint32_t version = 1) {
  return request(id, "hello",
                 {{"protocolVersion", version},
                  {"token", token},
                  {"client", {{"kind", "test"}, {"version", "1"}}}});
}

// An error answer as the daemon writes it.
inline std::string error_line(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id,
                     code, message);
}

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() { std::filesystem::create_directories(home()); }

  // A thread without what its first turn, running meanwhile, may move on:
  // its message count and time, and the title its re-import may give it.
  static nlohmann::json settled_fields(nlohmann::json thread) {
    for (const char* moving : {"messageCount", "updatedAt", "title"}) {
      thread.erase(moving);
    }
    return thread;
  }

  std::filesystem::path home() const { return m_tmp / "h"; }
  std::filesystem::path data_dir() const { return m_tmp / "d"; }
  std::string socket_path() const { return (data_dir() / "zavd.sock").string(); }
  std::string token() const { return read_file(data_dir() / "token"); }
  std::string log(int n = 0) const { return read_file(m_tmp / fmt::format("err{}", n)); }

  // The daemon's environment changes; tests may add to it before `start`.
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> out = {{"HOME", home().string()},
                                                             {"NO_COLOR", "1"},
                                                             {"ZAV_LOG", std::nullopt},
                                                             {"ZAV_DATA_DIR", std::nullopt},
                                                             {"ZAV_WS_PORT", std::nullopt}};
    for (const auto& [name, value] : m_extra_env) {
      out[name] = value;
    }
    return out;
  }
  std::vector<std::string> serve_args() const {
    return {"--data-dir", data_dir().string(), "serve", "--ws-port", "0", "--no-initial-import"};
  }

  // Starts a daemon and waits until it answers on its socket.
  std::unique_ptr<ChildProcess> start(int n = 0) {
    using namespace std::chrono_literals;
    auto child = std::make_unique<ChildProcess>(ZAVD_PROGRAM, serve_args(), env(),
                                                (m_tmp / fmt::format("err{}", n)).string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && child->running()) {
      LineClient probe;
      if (std::filesystem::exists(data_dir() / "daemon.json") && probe.connect(socket_path())) {
        return child;
      }
      child->wait(20ms);
    }
    ADD_FAILURE() << "zavd did not start:\n" << log(n);
    return child;
  }

  LineClient connect() {
    LineClient c;
    EXPECT_TRUE(c.connect(socket_path()));
    return c;
  }

  // A client past hello. A notification may come ahead of the hello's answer,
  // as the connection subscribes before it answers.
  LineClient authenticated() {
    LineClient c = connect();
    c.send(hello_line(0, token()));
    std::optional<std::string> answer;
    while ((answer = c.read_line()) && !nlohmann::json::parse(*answer).contains("id")) {
    }
    EXPECT_EQ(answer,
              R"({"jsonrpc":"2.0","id":0,"result":{"daemonVersion":"0.1.0","protocolVersion":1}})");
    return c;
  }

  // Sends one request and gives its answer, passing over notifications.
  nlohmann::json call(LineClient& c, std::string_view method,
                      const nlohmann::json& params = nullptr) {
    const int id = ++m_id;
    c.send(request(id, method, params));
    while (auto line = c.read_line()) {
      nlohmann::json message = nlohmann::json::parse(*line);
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
    }
    ADD_FAILURE() << "no answer to " << method;
    return nullptr;
  }

  // Puts `script` on the daemon's PATH as the program `name`, ahead of the
  // system's programs.
  void put_program(const std::string& name, std::string_view script) {
    const std::filesystem::path bin = m_tmp / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / name) << script;
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    m_extra_env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  // A pi session holding one user message, for the import to make a thread
  // of; its file.
  std::filesystem::path one_pi_session() const {
    const std::filesystem::path sessions = home() / ".pi/agent/sessions/--work--";
    std::filesystem::create_directories(sessions);
    // An id of this process's own: the daemon counts a pi running with the
    // same id elsewhere (a test beside this one) as a holder.
    const std::string id = fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012x}", ::getpid());
    const std::filesystem::path file = sessions / ("2026-01-02T03-04-05-006Z_" + id + ".jsonl");
    std::ofstream(file)
        << R"({"type":"session","version":3,"id":")" << id
        << R"(","timestamp":"2026-01-02T03:04:05.006Z","cwd":"/work"})"
        << "\n"
        << R"({"type":"message","id":"m1","parentId":null,"timestamp":"2026-01-02T03:04:06.000Z",)"
           R"("message":{"role":"user","content":[{"type":"text","text":"hello"}],)"
           R"("timestamp":1767323046000}})"
        << "\n";
    // Written a while ago, so the daemon does not take it for a session open elsewhere.
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    return file;
  }

  TempDir m_tmp;
  std::map<std::string, std::optional<std::string>> m_extra_env;
  int m_id = 0;
};

}  // namespace zav_test
