#pragma once
// LiveRegistry: the daemon's live sessions by thread id, when each thread was
// last released, and the coordinator's tool keys. AppState owns the one
// registry; it starts empty and is filled as sessions start.
//
// Threading: shared by every task; its maps sit behind one mutex that is
// never held across a wait.

#include <mutex>

namespace zavd::live {

class LiveRegistry {
 public:
  LiveRegistry() = default;
  LiveRegistry(const LiveRegistry&) = delete;
  LiveRegistry& operator=(const LiveRegistry&) = delete;

 private:
  std::mutex m_mutex;
};

}  // namespace zavd::live
