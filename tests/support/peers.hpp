#pragma once
// The real agent programs (pi, claude, codex) for tests that drive them, and
// the scripted model they talk to instead of the internet.
//
// scripts/peers installs the programs at pinned versions into a cache folder
// ($ZAV_PEERS_DIR, else ~/.cache/zavd-peers). A test binary of peer tests
// calls `enter_loopback_namespace` first thing in main, before any thread:
// the whole process, and every program it starts, then sees only a loopback
// interface, so nothing can reach beyond 127.0.0.1.
//
// A test that needs a program uses ZAV_REQUIRE_PEER: the test skips with the
// reason when the program or the namespace is missing, and fails instead when
// CI=true.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav_test {

struct Peer {
  std::filesystem::path program;  // the executable to start
  std::string path;               // a PATH that finds it (and the Node it needs) first
};

// The cache folder scripts/peers installs into.
std::filesystem::path peers_dir();

// `name` is "pi", "claude" or "codex". Sets `why` when it is not installed or
// the loopback namespace could not be entered.
std::optional<Peer> find_peer(const std::string& name, std::string* why);

// Enters fresh user (when not root) and network namespaces with loopback up.
// Sets `why` and returns false when that cannot be done.
bool enter_loopback_namespace(std::string* why);
// Whether `enter_loopback_namespace` succeeded in this process (and why not).
bool in_loopback_namespace(std::string* why);

// The project's shared folder beside the repository (../shared), where the
// scripted model lives.
std::filesystem::path shared_dir();

// The scripted model (fake-model.mjs) on a free loopback port, stopped when
// the object goes away. Every request it served is logged as JSON in
// `log_dir()`.
class ScriptedModel {
 public:
  explicit ScriptedModel(const std::filesystem::path& scratch);
  bool running() const { return m_child && m_child->running() && m_port > 0; }
  int port() const { return m_port; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  const std::filesystem::path& log_dir() const { return m_log_dir; }
  // The process's standard error, for a failure message.
  std::string stderr_text() const;

 private:
  std::filesystem::path m_log_dir;
  std::filesystem::path m_err;
  int m_port = 0;
  std::unique_ptr<ChildProcess> m_child;
};

// A home for pi under `home`: .pi/agent with models.json and settings.json
// naming the scripted model as provider "fake", model "fake-model". Returns
// the environment pi needs (PI_CODING_AGENT_DIR, PI_OFFLINE, HOME, PATH,
// NODE_COMPILE_CACHE) on top of the peer's PATH.
std::map<std::string, std::string> pi_home(const std::filesystem::path& home, const Peer& pi,
                                           const ScriptedModel& model);

// A main for peer test binaries: enters the namespace, then runs the tests.
int peer_tests_main(int argc, char** argv);

}  // namespace zav_test

// Skips (or, under CI, fails) the current test unless program `name` can be
// run offline; declares `peer_var` as its Peer.
#define ZAV_REQUIRE_PEER(peer_var, name)                          \
  ::zav_test::Peer peer_var;                                      \
  do {                                                            \
    std::string zav_peer_why_;                                    \
    auto zav_peer_ = ::zav_test::find_peer(name, &zav_peer_why_); \
    if (!zav_peer_) {                                             \
      if (::zav_test::running_in_ci()) {                          \
        FAIL() << zav_peer_why_;                                  \
      }                                                           \
      GTEST_SKIP() << zav_peer_why_;                              \
    }                                                             \
    peer_var = *zav_peer_;                                        \
  } while (false)

namespace zav_test {
inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}
}  // namespace zav_test
