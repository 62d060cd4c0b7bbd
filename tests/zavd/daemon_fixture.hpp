#pragma once
// The fixture of the end-to-end tests: the real zavd program serving a short
// temp data directory, with a temp home, spoken to over its Unix socket with
// JSON-RPC lines.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

  TempDir m_tmp;
  std::map<std::string, std::optional<std::string>> m_extra_env;
  int m_id = 0;
};

}  // namespace zav_test
