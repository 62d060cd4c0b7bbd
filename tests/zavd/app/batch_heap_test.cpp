// A one-shot import sets the allocator for its batch, and each blocking
// thread's arena then takes large pages from its second one on: the first
// already holds small pages where glibc wrote the arena's header.

#include "platform/memory.hpp"
#include "zavd/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

// When this test program is started again below, it checks its blocking
// threads' memory, writes what it found to the file named here and ends,
// before any test runs: a fresh process, whose threads get new arenas.
constexpr const char* k_probe = "ZAV_BATCH_HEAP_PROBE";

// The flags of the mapping that holds `at`, from /proc/self/smaps.
std::string flags_at(uintptr_t at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find('-') < 17) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

std::string probe() {
  if (!platform::set_heap_for_batch()) {
    return "no batch heap";
  }
  std::vector<std::string> seen(4);
  {
    zavd::runtime::BlockingPool pool(4);
    // Spread from one of the pool's threads, as an import does: the calling
    // thread takes jobs too, and this one's heap is the program's own.
    std::promise<void> spread;
    pool.post([&] {
      pool.spread(
          seen.size(),
          [&](size_t i) {
            // Each job in turn holds its thread, so that all four take part.
            ::usleep(20'000);
            void* p = std::malloc(64);
            const auto at = reinterpret_cast<uintptr_t>(p);
            const uintptr_t offset = at & ((uintptr_t{64} << 20) - 1);
            const bool advised = flags_at(at).find(" hg") != std::string::npos;
            seen[i] = offset >= (uintptr_t{2} << 20) && advised ? "large" : "small";
            std::free(p);
          },
          seen.size());
      spread.set_value();
    });
    spread.get_future().wait();
  }
  std::string all;
  for (const auto& s : seen) {
    all += s + " ";
  }
  return all;
}

const bool k_probed = [] {
  if (const char* out = std::getenv(k_probe)) {
    std::ofstream(out) << probe();
    std::_Exit(0);
  }
  return false;
}();

TEST(BatchHeapTest, BlockingThreadsAllocateOnLargePagesAfterTheSetting) {
  const std::string out = ::testing::TempDir() + "batch_heap_" + std::to_string(::getpid());
  ::unlink(out.c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string variable = std::string(k_probe) + "=" + out;
    char* envp[] = {const_cast<char*>(variable.c_str()), nullptr};
    char name[] = "batch_heap_probe";
    char* argv[] = {name, nullptr};
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ostringstream seen;
  seen << std::ifstream(out).rdbuf();
  ::unlink(out.c_str());
  if (seen.str() == "no batch heap") {
    GTEST_SKIP() << "the allocator is not glibc's own here";
  }
  EXPECT_EQ(seen.str(), "large large large large ");
}

}  // namespace
