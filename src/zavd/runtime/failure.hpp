#pragma once
// The one log line of a task that ended by an exception. Every `co_spawn`
// completion handler goes through here, so no exception is dropped unseen:
//
//   net::co_spawn(ex, task(), runtime::log_failure("zavd::server", "memory keeper failed"));
//
// An operation aborted on purpose (a task told to stop, a timer cancelled at
// close) is how the daemon ends work it no longer needs; it is not a failure
// and is not logged.

#include <exception>
#include <string_view>

namespace zavd::runtime {

// A warning "{what}: {the exception's text}" under `target` when `failed`
// holds an exception ("{what}" alone for one that is not a std::exception);
// nothing for null or for an aborted operation.
void log_failure(std::string_view target, std::string_view what, std::exception_ptr failed);

// A completion handler for `co_spawn` that logs as above. `target` and `what`
// are borrowed: pass literals.
inline auto log_failure(std::string_view target, std::string_view what) {
  return [target, what](std::exception_ptr failed) { log_failure(target, what, failed); };
}

}  // namespace zavd::runtime
