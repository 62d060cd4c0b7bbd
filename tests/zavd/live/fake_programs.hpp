#pragma once
// For live tests that run the real drivers against the fake harness programs
// of tests/zavd/drivers: a folder of fakes installed under the programs'
// names, and a driver starter that runs them with an environment of the
// test's own (the fakes first on PATH, HOME and the fakes' log in the test's
// folder), whatever environment the daemon's state has.

#include "zavd/drivers/driver.hpp"
#include "zavd/state/state.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zav_test {

class FakePrograms {
 public:
  // Everything lives under `root`, which must outlive the drivers started.
  explicit FakePrograms(std::filesystem::path root) : m_root(std::move(root)) {
    std::filesystem::create_directories(m_root / "bin");
    std::filesystem::create_directories(m_root / "home");
    std::filesystem::create_directories(work());
  }

  // Installs the fake `fake` (a file of tests/zavd/drivers) as `program`.
  void install(const std::string& fake, const std::string& program) const {
    const auto source =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "drivers" / fake;
    std::filesystem::copy_file(source, m_root / "bin" / program);
    std::filesystem::permissions(m_root / "bin" / program, std::filesystem::perms::owner_all);
  }

  // Makes `state` start the real drivers, with the fakes' environment.
  void use_real_drivers(zavd::state::AppState& state) const {
    auto environment = std::make_shared<zav_core::MapEnvironment>(
        std::map<std::string, std::string>{{"PATH", (m_root / "bin").string() + ":/usr/bin:/bin"},
                                           {"HOME", (m_root / "home").string()},
                                           {"FAKE_LOG", log().string()},
                                           {"FAKE_PI_LOG", log().string()}});
    state.set_driver_starter([environment](zavd::drivers::DriverOptions options) {
      options.environment = environment;
      return zavd::drivers::start_driver(std::move(options));
    });
  }

  // Where the fakes append what they received, one JSON value a line.
  std::filesystem::path log() const { return m_root / "fake.log"; }
  // A folder for the threads to work in.
  std::filesystem::path work() const { return m_root / "work"; }

 private:
  std::filesystem::path m_root;
};

}  // namespace zav_test
