/*
 * Checks how an error with causes is printed, over several lines by debug() and joined with colons
 * by one_line(), and how the ZAV_TRY macros pass errors up through callers. half, quarter and
 * check_even are small functions that fail on odd numbers, to give the macros something to pass
 * on.
 */
#include "zav_core/error.hpp"

#include "support/temp_dir.hpp"
#include "zav_core/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zav_core {
namespace {

TEST(ErrorTest, DebugFormWithoutCausesIsTheMessage) {
  EXPECT_EQ(Error("boom").debug(), "boom");
  EXPECT_EQ(Error("boom").one_line(), "boom");
}

TEST(ErrorTest, DebugFormWithOneCauseIndentsFourBlanks) {
  Error e = Error("Address already in use (os error 98)").context("bind WebSocket port");
  EXPECT_EQ(e.debug(),
            "bind WebSocket port\n\nCaused by:\n    Address already in use (os error 98)");
  EXPECT_EQ(e.one_line(), "bind WebSocket port: Address already in use (os error 98)");
}

TEST(ErrorTest, DebugFormNumbersSeveralCausesAndIndentsContinuationLines) {
  // Each context() wraps what is there, so the text added last becomes the message and the
  // original error the last cause.
  Error e = Error("disk full\nsecond line").context("write x").context("open db");
  EXPECT_EQ(e.debug(),
            "open db\n\nCaused by:\n"
            "    0: write x\n"
            "    1: disk full\n"
            "       second line");
  EXPECT_EQ(e.one_line(), "open db: write x: disk full\nsecond line");

  // A single cause has no number, so its second line is indented by four blanks like the first,
  // not by seven.
  Error single = Error("a\nb").context("outer");
  EXPECT_EQ(single.debug(), "outer\n\nCaused by:\n    a\n    b");
}

TEST(ErrorTest, OsErrorKeepsItsCodeThroughContext) {
  Error e = Error::os(ENOENT).context("open /x");
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.causes().front(), "No such file or directory (os error 2)");
}

Result<int> half(int x) {
  if (x % 2 != 0) {
    return Error(std::to_string(x) + " is odd");
  }
  return x / 2;
}

// 8 gives 4 and then 2. 3 fails in the first step and gets no context, while 6 gives 3 and fails
// in the second, which adds "halve again".
Result<int> quarter(int x) {
  ZAV_TRY_ASSIGN(int h, half(x));
  ZAV_TRY_ASSIGN(int q, half(h).context("halve again"));
  return q;
}

// ZAV_TRY drops the halved value and keeps just the failure, which passes from a Result<int> into
// a Status.
Status check_even(int x) {
  ZAV_TRY(half(x));
  return ok();
}

TEST(ResultTest, TryPropagatesErrorsWithTheirContext) {
  ASSERT_OK(quarter(8));
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().one_line(), "3 is odd");
  EXPECT_EQ(quarter(6).error().one_line(), "halve again: 3 is odd");
  EXPECT_OK(check_even(4));
  EXPECT_EQ(check_even(5).error().message(), "5 is odd");
}

}  // namespace
}  // namespace zav_core
