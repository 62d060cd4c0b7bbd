// The log line of a task that ended by an exception: a real failure is logged
// with its text, an operation aborted on purpose is not.

#include "zavd/runtime/failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavd::runtime {
namespace {

std::string logged(std::exception_ptr failed) {
  testing::internal::CaptureStderr();
  log_failure("zavd::test", "task failed")(failed);
  return testing::internal::GetCapturedStderr();
}

TEST(FailureTest, LogsWhatATaskThrewButNotAnAbortedOperation) {
  struct Case {
    std::string name;
    std::exception_ptr failed;
    std::string line;  // empty: nothing is logged
  };
  const std::vector<Case> cases = {
      {"no exception", nullptr, ""},
      {"aborted on purpose",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
       ""},
      {"a std::exception", std::make_exception_ptr(std::runtime_error("boom")),
       "WARN zavd::test: task failed: boom\n"},
      {"another system error",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)),
       "WARN zavd::test: task failed: "},
      {"not a std::exception", std::make_exception_ptr(42), "WARN zavd::test: task failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = logged(c.failed);
    if (c.line.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace zavd::runtime
