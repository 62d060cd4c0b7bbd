/*
 * Checks logging layer by layer. format_line turns one record into text, Filter decides from level
 * and target whether a record is written, and colours_from_env decides about colours; these are
 * tested as plain functions, with a given time. The last group tests the writer that joins them,
 * whose filter, colours and output descriptor are shared by the whole process. Those tests
 * therefore redirect the output in SetUp and undo it in TearDown, or later tests would log to a
 * closed file.
 */
#include "zav_core/log.hpp"

#include "support/temp_dir.hpp"
#include "zav_core/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zav_core::log {
namespace {

using std::chrono::system_clock;

// The cast is needed because the tick of system_clock differs between platforms and may be coarser
// than a nanosecond. Negative nanos give times before the epoch.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// 2026-03-05T09:14:07.250613Z
const system_clock::time_point k_time = at(1772702047, 250613000);

// The time is fixed so that whole lines can be compared, the timestamp included.
std::string line_of(Level level, std::string_view target, std::string_view message,
                    std::vector<Field> fields = {}, Colours colours = Colours::off) {
  return format_line(k_time, level, target, message, fields, colours);
}

TEST(LogLineTest, WritesTimeLevelTargetMessageAndFieldsOnOneLine) {
  EXPECT_EQ(
      line_of(Level::info, "zavd::server", "listening",
              {{"port", 8080}, {"socket", std::filesystem::path("/run/user/1000/zavd.sock")}}),
      "2026-03-05T09:14:07.250613Z  INFO zavd::server: listening port=8080 "
      "socket=/run/user/1000/zavd.sock\n");
}

TEST(LogLineTest, FieldsTakeTextPathsAndNumbers) {
  const std::string owned = "owned text";
  // Several types could easily take a wrong path: a literal could convert to bool, a uint8_t print
  // as a character, and the largest uint64_t turn negative. Text with blanks is written without
  // quotes.
  EXPECT_EQ(line_of(Level::warn, "zavd", "m",
                    {{"literal", "a b"},
                     {"string", owned},
                     {"path", std::filesystem::path("dir/file")},
                     {"negative", std::int64_t{-42}},
                     {"big", std::numeric_limits<std::uint64_t>::max()},
                     {"byte", std::uint8_t{7}},
                     {"flag", true},
                     {"ratio", 1.5}}),
            "2026-03-05T09:14:07.250613Z  WARN zavd: m literal=a b string=owned text "
            "path=dir/file negative=-42 big=18446744073709551615 byte=7 flag=true ratio=1.5\n");
}

TEST(LogLineTest, PadsEveryLevelToFiveCharactersAndColoursTheWord) {
  struct Case {
    Level level;
    const char* plain;
    const char* coloured;
  };
  // Levels are aligned to the right, and the filling blank of INFO and WARN stands before the
  // escape code, so only the word is coloured.
  const Case cases[] = {
      {Level::trace, "TRACE", "\x1b[35mTRACE\x1b[0m"},
      {Level::debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::info, " INFO", " \x1b[32mINFO\x1b[0m"},
      {Level::warn, " WARN", " \x1b[33mWARN\x1b[0m"},
      {Level::error, "ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = line_of(c.level, "t", "m");
    EXPECT_EQ(plain, std::string("2026-03-05T09:14:07.250613Z ") + c.plain + " t: m\n");
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // The colon is dimmed together with the target, while the blanks between the parts stay
    // outside the escape codes.
    EXPECT_EQ(line_of(c.level, "t", "m", {}, Colours::on),
              std::string("\x1b[2m2026-03-05T09:14:07.250613Z\x1b[0m ") + c.coloured +
                  " \x1b[2mt:\x1b[0m m\n");
  }
}

TEST(LogLineTest, ColoursDimTimeTargetAndEqualsAndItaliciseFieldNames) {
  // The field name and the '=' are styled separately, each with its own reset, and the value is
  // left plain.
  EXPECT_EQ(line_of(Level::error, "zavd::live", "agent exited", {{"code", 3}, {"thread", "t1"}},
                    Colours::on),
            "\x1b[2m2026-03-05T09:14:07.250613Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mzavd::live:\x1b[0m agent exited "
            "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m3 \x1b[3mthread\x1b[0m\x1b[2m=\x1b[0mt1\n");
}

TEST(LogLineTest, TimeIsUtcAndMicrosecondsAreTruncatedNotRounded) {
  // The third case ends in 999999999 nanoseconds on a 29 February; rounding up would move it to 1
  // March. One microsecond before the epoch belongs to second -1 with fraction 999999, not to
  // second 0 with a negative fraction.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {at(0), "1970-01-01T00:00:00.000000Z"},
      // Before the epoch the date must still be floored, not truncated toward zero.
      {at(0, -1000), "1969-12-31T23:59:59.999999Z"},
      {at(1709251199, 999999999), "2024-02-29T23:59:59.999999Z"},
      {at(951868800), "2000-03-01T00:00:00.000000Z"},
      {at(4107499200, 5000), "2100-02-28T12:00:00.000005Z"},
  };
  for (const auto& [time, expected] : cases) {
    const std::string line = format_line(time, Level::info, "t", "m", {}, Colours::off);
    EXPECT_EQ(line.substr(0, line.find(' ')), expected);
  }
}

// Values are not escaped: invalid UTF-8, and even a newline inside a value, reach the output
// unchanged.
TEST(LogLineTest, OddBytesInMessageAndValuesAreWrittenAsTheyAre) {
  // Braces would break a line built with the message as a format string.
  EXPECT_EQ(line_of(Level::info, "zavd", "{} {:x} %s \xff\xfe", {{"raw", "\xc3(\n{}"}}),
            "2026-03-05T09:14:07.250613Z  INFO zavd: {} {:x} %s \xff\xfe raw=\xc3(\n{}\n");
}

TEST(LogFilterTest, DecidesByMostSpecificTargetThenBareLevelThenInfo) {
  struct Case {
    const char* zav_log;  // nullptr: unset
    Level level;
    const char* target;
    bool enabled;
  };
  // With "warn,zavd::live=debug", the target zavd::live::x takes debug from its parent, while
  // zavd::server matches no directive and gets the bare warn. The more specific target wins in
  // either order, as the two zavd::rpc spellings show, but of two bare levels the later one
  // counts, so "trace,warn" hides info. A target covers others only at a "::" border, hence
  // neither zavdx nor zavd:x falls under zavd. Blanks around a directive are ignored, but blanks
  // around its '=' make the value malformed.
  const Case cases[] = {
      {nullptr, Level::info, "zavd", true},
      {nullptr, Level::debug, "zavd", false},
      {"", Level::info, "zavd::server", true},
      {"", Level::debug, "zavd::server", false},
      {"debug", Level::debug, "zavd", true},
      {"debug", Level::trace, "zavd", false},
      {"DeBuG", Level::debug, "zavd", true},
      // A malformed value falls back to info as a whole.
      {"zavd=loud", Level::info, "zavd", true},
      {"zavd=loud", Level::debug, "zavd", false},
      {"trace,zavd=loud", Level::debug, "zavd", false},
      {"zavd-x=trace", Level::debug, "zavd-x", false},
      {"\xff\xfe", Level::info, "zavd", true},
      {"\xff\xfe", Level::debug, "zavd", false},
      {"warn,zavd::live=debug", Level::debug, "zavd::live", true},
      {"warn,zavd::live=debug", Level::debug, "zavd::live::x", true},
      {"warn,zavd::live=debug", Level::trace, "zavd::live", false},
      {"warn,zavd::live=debug", Level::info, "zavd::server", false},
      {"warn,zavd::live=debug", Level::warn, "zavd::server", true},
      {"warn,zavd::live=debug", Level::info, "zavd", false},
      {"zavd=error,zavd::rpc=trace", Level::trace, "zavd::rpc", true},
      {"zavd=error,zavd::rpc=trace", Level::trace, "zavd::rpc::batch", true},
      {"zavd=error,zavd::rpc=trace", Level::warn, "zavd::server", false},
      {"zavd::rpc=trace,zavd=error", Level::trace, "zavd::rpc", true},
      // A bare target lets every level of it through; others keep the default.
      {"zavd", Level::trace, "zavd::server", true},
      {"zavd", Level::debug, "other", false},
      {"zavd", Level::info, "other", true},
      {"zavd=debug", Level::debug, "zavdx", false},
      {"zavd=debug", Level::debug, "zavd:x", false},
      {"off", Level::error, "zavd", false},
      {"debug,zavd=off", Level::error, "zavd::server", false},
      {"debug,zavd=off", Level::debug, "other", true},
      {"trace,warn", Level::info, "zavd", false},
      {"  zavd::live = debug", Level::debug, "zavd::live", false},
      {" , zavd::live=debug ,, ", Level::debug, "zavd::live", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "ZAV_LOG=" << (c.zav_log ? c.zav_log : "(unset)")
                 << " level=" << static_cast<int>(c.level) << " target=" << c.target);
    EXPECT_EQ(Filter::from_env(c.zav_log).enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilterTest, ParseRejectsAnyMalformedDirective) {
  // parse returns nothing if a single directive is bad, even next to good ones as in
  // "info,zavd=loud"; from_env is what turns that into the default. Empty directives between
  // commas are skipped, and level names are matched without regard to case.
  const char* rejected[] = {"zavd=loud",      "=debug",       "zavd=",   "zavd server", "zavd-x",
                            "info,zavd=loud", "zavd=debug=x", "zavd::é", "\xff"};
  for (const char* text : rejected) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
  const char* accepted[] = {"", " , ,", " debug ", "ZAVD::Live=DEBUG", "zavd=Off", "zav_d9::x"};
  for (const char* text : accepted) {
    EXPECT_TRUE(Filter::parse(text).has_value()) << text;
  }
}

TEST(LogColoursTest, NoColorTurnsColoursOffOnlyWhenSetToNonEmptyUtf8) {
  // "\xc0\xaf" is an overlong form and "\xed\xa0\x80" an encoded surrogate. Both have well-formed
  // lead and continuation bytes but are not valid UTF-8, so they count as if the variable were
  // unset.
  const std::pair<const char*, Colours> cases[] = {
      {nullptr, Colours::on},        {"", Colours::on},     {"1", Colours::off},
      {"é", Colours::off},           {"\xff", Colours::on}, {"ok\xc0\xaf", Colours::on},
      {"\xed\xa0\x80", Colours::on},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(colours_from_env(value), expected) << (value ? value : "(unset)");
  }
}

// Points the process-wide writer at a temp file and puts everything back after.
class LogWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    auto fd = zav_core::Fd::open(m_dir / "log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd.ok());
    m_fd = std::move(fd).value();
    // set_output_fd takes a plain number, so m_fd remains the owner and has to stay open until
    // TearDown has put the previous descriptor back.
    m_previous_fd = set_output_fd(m_fd.get());
  }
  // This runs before the members are destroyed, so the writer has let go of the descriptor by the
  // time m_fd closes it.
  void TearDown() override {
    install(Filter(), Colours::off);
    set_output_fd(m_previous_fd);
  }

  std::vector<std::string> lines() const {
    std::istringstream in(zav_test::read_file(m_dir / "log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the log file is closed before its folder object
  // goes.
  zav_test::TempDir m_dir;
  zav_core::Fd m_fd;
  // TearDown runs even if SetUp stops at its assertion, so this needs a usable value from the
  // start.
  int m_previous_fd = STDERR_FILENO;
};

TEST_F(LogWriterTest, InstallReplacesFilterAndColours) {
  install(Filter(), Colours::off);
  debug("zavd", "hidden");
  info("zavd", "shown", {{"n", 1}});
  EXPECT_FALSE(enabled(Level::debug, "zavd"));

  install(*Filter::parse("zavd::live=trace"), Colours::on);
  EXPECT_TRUE(enabled(Level::trace, "zavd::live"));
  trace("zavd::live", "traced");
  debug("zavd::server", "still hidden");

  const std::vector<std::string> got = lines();
  // Four calls leave two lines: the default filter drops the first debug call, and
  // zavd::live=trace gives zavd::server no level of its own, so it stays at info.
  ASSERT_EQ(got.size(), 2u);
  // Only the end is compared, because the real time stands in front. Of the two blanks, one
  // separates and one pads INFO to five characters.
  EXPECT_TRUE(got[0].ends_with("  INFO zavd: shown n=1")) << got[0];
  EXPECT_TRUE(got[1].ends_with("\x1b[35mTRACE\x1b[0m \x1b[2mzavd::live:\x1b[0m traced")) << got[1];
}

TEST_F(LogWriterTest, UnwritableLineIsDroppedAndErrnoIsKept) {
  set_output_fd(-1);
  // errno is set to a value other than the EBADF that writing to -1 causes, so a change would
  // show. Callers can then log between a failed system call and reading its errno.
  errno = ENOENT;
  error("zavd", "nowhere to go");
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LogWriterTest, LinesFromManyThreadsNeverInterleaveWhileSettingsChange) {
  constexpr int k_threads = 8;
  constexpr int k_lines = 200;
  // Long enough that a torn write would show.
  const std::string padding(300, 'x');
  std::atomic<bool> done = false;
  // The settings alternate between debug and the default. Both let info through, so no worker line
  // may be lost, whichever filter it meets.
  std::thread installer([&] {
    while (!done) {
      install(*Filter::parse("debug"), Colours::off);
      install(Filter(), Colours::off);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < k_threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < k_lines; ++i) {
        // The pair of thread and i makes each line unique, which the count at the end relies on.
        info("zavd::worker", padding, {{"thread", t}, {"i", i}});
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Set only after all workers have finished, so that the settings keep changing for as long as
  // lines are written.
  done = true;
  installer.join();

  std::set<std::string> seen;
  for (const std::string& line : lines()) {
    const std::string prefix = "  INFO zavd::worker: " + padding + " thread=";
    // The timestamp takes 27 characters and varies, so comparison starts after it. A line too
    // short for that is compared whole, as substr throws when it starts past the end.
    ASSERT_EQ(line.size() > 27 ? line.substr(27, prefix.size()) : line, prefix);
    // What remains is text such as "3 i=17", which names the one call that wrote the line.
    seen.insert(line.substr(27 + prefix.size()));
  }
  // 8 threads with 200 lines each must leave 1600 different remainders; a lost line would lower
  // the count.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_threads * k_lines));
}

}  // namespace
}  // namespace zav_core::log
