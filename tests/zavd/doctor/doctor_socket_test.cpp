// The doctor report over the socket: probes that hang cost the limit once,
// not each, and the report is the one the `doctor` command prints.

#include "daemon_fixture.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DoctorSocketTest : public DaemonTest {};

TEST_F(DoctorSocketTest, HangingProbesCostFiveSecondsTogetherAndMatchTheCommand) {
  const fs::path bin = m_tmp / "bin";
  fs::create_directories(bin);
  auto program = [&](const char* name, const std::string& body) {
    write_file(bin / name, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod((bin / name).c_str(), 0755), 0);
  };
  // Each hangs for 10 s with a helper in its group that keeps writing.
  const std::string hang =
      "( while :; do echo tick >> \"$0.ticks\"; sleep 0.05; done ) &\nsleep 10\n";
  program("pi", hang);
  program("hermes", hang);
  program("codex", "echo 'codex-cli 0.171.0'\n");
  m_extra_env["PATH"] = bin.string() + ":/usr/bin:/bin";
  m_extra_env["SHELL"] = "/bin/sh";

  auto daemon = start();
  LineClient client = authenticated();
  const auto started = std::chrono::steady_clock::now();
  const nlohmann::json answer = call(client, "doctor");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s) << "the probes ran one after another";

  const nlohmann::json& rows = answer["result"]["harnesses"];
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0]["version"], nullptr);
  EXPECT_EQ(rows[0]["installed"], true);
  EXPECT_EQ(rows[1]["version"], nullptr);
  EXPECT_EQ(rows[3]["version"], "codex-cli 0.171.0");
  EXPECT_EQ(rows[7]["path"], "/bin/sh");
  const auto ticks = [&] { return fs::file_size(bin / "pi.ticks"); };
  const auto before = ticks();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ticks(), before) << "the hanging probe's group lives on";

  // The command builds the same report (printed in declared key order).
  std::map<std::string, std::optional<std::string>> env = this->env();
  const ProgramResult printed =
      run_program(ZAVD_PROGRAM, {"--data-dir", data_dir(), "doctor"}, env);
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(nlohmann::json::parse(printed.out), answer["result"]);
}

}  // namespace
}  // namespace zav_test
