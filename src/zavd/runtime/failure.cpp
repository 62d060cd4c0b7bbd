/*
 * Rethrows a task's stored exception so that the catch clauses can sort it into silence or one
 * warning.
 */
#include "zavd/runtime/failure.hpp"

#include "zav_core/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace zavd::runtime {

void log_failure(std::string_view target, std::string_view what, std::exception_ptr failed) {
  // Null means the task ended normally, and rethrowing a null pointer is undefined.
  if (!failed) {
    return;
  }
  try {
    std::rethrow_exception(failed);
  } catch (const boost::system::system_error& e) {
    // Tested in the first handler because system_error derives from std::exception, whose handler
    // would log the abort.
    if (e.code() == boost::asio::error::operation_aborted) {
      return;
    }
    zav_core::log::warn(target, fmt::format("{}: {}", what, e.what()));
  } catch (const std::exception& e) {
    zav_core::log::warn(target, fmt::format("{}: {}", what, e.what()));
  } catch (...) {
    zav_core::log::warn(target, what);
  }
}

}  // namespace zavd::runtime
