#pragma once
// SharedStore: the daemon's one Store behind the store mutex. Every access
// after start-up is a store call: a short closure that takes the mutex, runs
// one store operation or a fixed few (see calls.hpp) and hands back the
// result. The daemon posts calls to its pool for blocking work; this class is
// plain synchronous code and knows nothing of that pool.
//
// The mutex is held for the whole call and must never be held across a wait
// for anything but SQLite, so a closure does no I/O of its own and never
// waits on another task. A closure that throws does not take the daemon, or
// the store, down with it: any transaction it left open is rolled back, the
// mutex is released, and the call fails with "store call failed: {what}".
// Otherwise the store is left as the closure left it; nothing is retried.
//
// Threading: `call` may be used from any number of threads at once; calls
// run one at a time, in the order they take the mutex.

#include "zav_core/result.hpp"
#include "zav_store/store.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zav_core::store {

namespace detail {

// What `call` returns for a closure returning T: Result<T> as it is, Status
// for void, Result<T> around anything else.
template <typename T>
struct CallResult {
  using type = Result<T>;
};
template <typename T>
struct CallResult<Result<T>> {
  using type = Result<T>;
};
template <>
struct CallResult<void> {
  using type = Status;
};

}  // namespace detail

class SharedStore {
 public:
  explicit SharedStore(Store store) : m_store(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Runs `f(store)` under the mutex and returns its result (see
  // detail::CallResult). The Store reference is valid only inside `f`; keep
  // nothing borrowed from it after `f` returns.
  template <typename F>
  auto call(F&& f) ->
      typename detail::CallResult<std::remove_cvref_t<std::invoke_result_t<F&, Store&>>>::type {
    using R = std::remove_cvref_t<std::invoke_result_t<F&, Store&>>;
    using Out = typename detail::CallResult<R>::type;
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, m_store);
        return Out();
      } else {
        return Out(std::invoke(f, m_store));
      }
    } catch (const std::exception& e) {
      return Out(recover(e.what()));
    } catch (...) {
      return Out(recover("unknown exception"));
    }
  }

 private:
  // Rolls back a transaction the failed closure left open and builds the
  // call's error. Called with the mutex held.
  Error recover(std::string_view what);

  std::mutex m_mutex;
  Store m_store;
};

}  // namespace zav_core::store
