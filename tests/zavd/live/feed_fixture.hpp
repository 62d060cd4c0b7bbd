#pragma once
// The fixture of the start and send tests: the live fixture with a pi source
// whose "disk" the test fills (a session id put there is imported as a
// thread with the key "pi:{id}"), and helpers that store agents and threads.

#include "live_fixture.hpp"
#include "support/async.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zav_test {

// What the scripted pi source holds, shared with its importers.
struct Disk {
  std::mutex mutex;
  std::set<std::string> sessions;
  int scans = 0;
  // Runs at the start of every scan, on the blocking pool, with the scan's
  // number (1 for the first).
  std::function<void(int)> on_scan;

  void put(const std::string& id) {
    std::lock_guard lock(mutex);
    sessions.insert(id);
  }
  // Read under the lock: a re-import may be scanning meanwhile.
  int scans_so_far() {
    std::lock_guard lock(mutex);
    return scans;
  }
};

class DiskImporter final : public zav_import::Importer {
 public:
  explicit DiskImporter(std::shared_ptr<Disk> disk) : m_disk(std::move(disk)) {}
  zav_protocol::types::ImportSource kind() const override {
    return zav_protocol::types::ImportSource::pi;
  }
  std::vector<std::filesystem::path> paths() const override { return {}; }
  bool present() const override { return true; }
  zav_core::Status scan(zav_import::ScanCtx& ctx) const override {
    std::function<void(int)> hook;
    int scan = 0;
    {
      std::lock_guard lock(m_disk->mutex);
      scan = ++m_disk->scans;
      hook = m_disk->on_scan;
    }
    if (hook) {
      hook(scan);
    }
    std::lock_guard lock(m_disk->mutex);
    for (const auto& id : m_disk->sessions) {
      zav_core::store::ImportedThread t;
      t.import_key = "pi:" + id;
      t.import_path = "/nowhere/" + id + ".jsonl";
      t.fingerprint = id;
      t.title = "t " + id;
      t.harness = zav_protocol::types::Harness::pi;
      t.session_id = id;
      t.source = zav_protocol::types::ImportSource::pi;
      ctx.thread(std::move(t));
    }
    return zav_core::ok();
  }
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread&) const override {
    return std::vector<zav_protocol::live::TranscriptItem>();
  }

 private:
  std::shared_ptr<Disk> m_disk;
};

class FeedTest : public LiveTest {
 protected:
  explicit FeedTest(
      std::shared_ptr<const zav_core::Environment> environment = zav_core::process_environment())
      : LiveTest(1, std::move(environment)) {
    m_state->live().set_importers([disk = m_disk](zav_protocol::types::ImportSource source)
                                      -> std::unique_ptr<zav_import::Importer> {
      if (source == zav_protocol::types::ImportSource::pi) {
        return std::make_unique<DiskImporter>(disk);
      }
      return std::make_unique<AbsentImporter>(source);
    });
  }

  // Starts `task` on the io_context; the test plays the driver meanwhile.
  template <typename T>
  std::future<T> launch(net::awaitable<T> task) {
    return zav_test::spawn_future(m_io, std::move(task));
  }
  template <typename T>
  T wait(std::future<T>& done) {
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return done.get();
  }

  zav_protocol::types::Agent save_agent(zav_protocol::params::AgentSaveParams agent) {
    auto op = [&](zav_core::store::Store& store) { return store.save_agent(agent); };
    auto saved = m_state->call_store(op);
    EXPECT_TRUE(saved.ok());
    return *saved;
  }

  // A stored thread of `harness` for the session `id`; the thread as stored.
  zav_protocol::types::Thread store_thread(
      const std::string& id,
      zav_protocol::types::Harness harness = zav_protocol::types::Harness::pi,
      std::optional<std::string> path = std::nullopt,
      std::optional<std::string> profile = std::nullopt) {
    zav_core::store::ImportedThread t;
    t.import_key = "pi:" + id;
    t.import_path = "/nowhere/" + id + ".jsonl";
    t.fingerprint = id;
    t.title = "t " + id;
    t.harness = harness;
    t.session_id = id;
    t.session_path = std::move(path);
    t.session_profile = std::move(profile);
    t.source = zav_protocol::types::ImportSource::pi;
    std::optional<zav_protocol::types::Thread> thread;
    auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
      ZAV_TRY(store.apply_import(std::vector{t}, {}));
      ZAV_TRY_ASSIGN(thread, store.thread_by_import_key("pi:" + id));
      return zav_core::ok();
    };
    EXPECT_TRUE(m_state->call_store(op).ok());
    return *thread;
  }

  // The commands driver `index` got within 5 s, once at least `count` came.
  std::vector<zavd::drivers::DriverCommand> commands(size_t index, size_t count) {
    std::vector<zavd::drivers::DriverCommand> got;
    eventually([&] {
      if (starts() <= index) {
        return false;
      }
      for (auto& c : driver(index).take_commands()) {
        got.push_back(std::move(c));
      }
      return got.size() >= count;
    });
    return got;
  }

  std::shared_ptr<Disk> m_disk = std::make_shared<Disk>();
};

}  // namespace zav_test
