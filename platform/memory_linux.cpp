#include "platform/exe.hpp"
#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {

namespace {

constexpr const char* k_variable = "GLIBC_TUNABLES";

// Large pages only where the heap asks for them (the system's default
// leaves them to madvise); a step of 8 MiB, so that each growth is worth
// a large page; six arenas, so that eight scan threads seldom wait on one
// another's allocations without each keeping idle megabytes.
constexpr std::string_view k_settings =
    "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=8388608:glibc.malloc.arena_max=6";

// Sets the variable to `value`, or removes it when that is empty.
void put(const std::string& value) {
  if (value.empty()) {
    ::unsetenv(k_variable);
  } else {
    ::setenv(k_variable, value.c_str(), 1);
  }
}

}  // namespace

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void restart_for_batch(char** argv) {
#ifdef __GLIBC__
  const auto self = executable_path();
  if (!self || argv == nullptr || argv[0] == nullptr) {
    return;
  }
  const char* had = std::getenv(k_variable);
  const std::string before = had != nullptr ? had : "";
  // The caller's own settings stay, ahead of ours.
  put(before.empty() ? std::string(k_settings) : before + ":" + std::string(k_settings));
  ::execv(self->c_str(), argv);
  put(before);
#else
  (void)argv;
#endif
}

void restart_for_batch_early(char** argv, char** envp) {
#ifdef __GLIBC__
  if (argv == nullptr || argv[0] == nullptr || envp == nullptr) {
    return;
  }
  // Static storage, since the heap is not to be touched yet; the process is
  // replaced or goes on without them, once.
  constexpr size_t k_max_variables = 4096;
  static char* environment[k_max_variables + 2];
  static char tunables[4096];
  const std::string_view name = "GLIBC_TUNABLES=";
  std::string_view before;
  size_t count = 0;
  for (char** variable = envp; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    if (text.starts_with(name)) {
      before = text.substr(name.size());
      continue;
    }
    if (count == k_max_variables) {
      return;
    }
    environment[count++] = *variable;
  }
  if (before.ends_with(k_settings)) {
    return;  // this is the restart
  }
  const std::string_view joint = before.empty() ? "" : ":";
  if (name.size() + before.size() + joint.size() + k_settings.size() >= sizeof tunables) {
    return;
  }
  char* end = tunables;
  // The caller's own settings stay, ahead of ours.
  for (const std::string_view part : {name, before, joint, k_settings}) {
    end = std::copy(part.begin(), part.end(), end);
  }
  *end = '\0';
  environment[count++] = tunables;
  environment[count] = nullptr;
  // The running program's own file, wherever it was started from.
  ::execve("/proc/self/exe", argv, environment);
#else
  (void)argv;
  (void)envp;
#endif
}

bool started_for_batch() {
#ifdef __GLIBC__
  const char* had = std::getenv(k_variable);
  if (had == nullptr) {
    return false;
  }
  std::string_view value = had;
  if (!value.ends_with(k_settings)) {
    return false;
  }
  value.remove_suffix(k_settings.size());
  if (value.ends_with(':')) {
    value.remove_suffix(1);
  }
  put(std::string(value));
  return true;
#else
  return false;
#endif
}

void* reserve_large_pages(size_t bytes) {
  void* region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    return nullptr;
  }
  // Systems that leave large pages to madvise (the usual setting) need the
  // advice; without it the region would only be small pages.
  if (::madvise(region, bytes, MADV_HUGEPAGE) != 0) {
    ::munmap(region, bytes);
    return nullptr;
  }
  return region;
}

}  // namespace platform
