/*
 * Checks the file access that session scans rest on: splitting into lines, reading a capped first
 * line, opening regular files only, and keeping paths named by other programs inside a base
 * folder. all_lines drains a LineReader so that the same content can be compared at several buffer
 * sizes. The FIFO tests run the readers on a pipe without a writer, where a plain blocking open
 * would hang the test and not fail it.
 */
#include "zav_import/files.hpp"

#include "scratch.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/context_usage.hpp"
#include "zav_import/importer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zav_import::util {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using zav_test::write_file;

std::vector<std::string> all_lines(const fs::path& path, size_t buffer) {
  auto reader = LineReader::open(path, buffer);
  EXPECT_OK(reader);
  std::vector<std::string> out;
  std::string_view line;
  // The condition just guards against a failed open; the loop itself ends at the break, on an
  // error or at the end of the file.
  while (reader.ok()) {
    auto more = reader->next(line);
    EXPECT_OK(more);
    if (!more.ok() || !*more) {
      break;
    }
    // The view is copied before the next call, so the result does not depend on how long the
    // reader keeps the bytes behind it.
    out.emplace_back(line);
  }
  return out;
}

TEST(LineReaderTest, SplitsAtLineFeedsWhateverTheBufferSize) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::string long_line(100, 'x');
  // An empty file has no lines, but a lone line feed makes one empty line. A last line without a
  // line feed still counts, and a carriage return stays part of its line.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\n\n\nb\n", {"a\r", "", "", "b"}},
      {"short\n" + long_line + "\nend", {"short", long_line, "end"}},
      {long_line, {long_line}},
  };
  Scratch dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    write_file(dir / "s.jsonl", c.content);
    // With a buffer of one byte, lines of two or more characters have to be pieced together from
    // several reads. Seven bytes puts the block edges at odd places within lines and around line
    // feeds.
    for (const size_t buffer : {size_t{1}, size_t{7}, k_line_buffer}) {
      EXPECT_THAT(all_lines(dir / "s.jsonl", buffer), ElementsAreArray(c.lines)) << buffer;
    }
  }
}

TEST(LineReaderTest, FirstLineIsCapped) {
  Scratch dir;
  write_file(dir / "h.jsonl", "{\"type\":\"session\"}\nrest\n");
  write_file(dir / "one.jsonl", "only");
  write_file(dir / "empty.jsonl", "");
  // The line feed does not count towards the cap: 65536 bytes before it pass, and one more fails.
  // The endless file has no line feed at all, so the cap is what must stop the read.
  write_file(dir / "exact.jsonl", std::string(k_header_cap, 'h') + "\nrest");
  write_file(dir / "long.jsonl", std::string(k_header_cap + 1, 'h') + "\nrest");
  write_file(dir / "endless.jsonl", std::string(3 * k_header_cap, 'h'));

  EXPECT_EQ(*read_first_line(dir / "h.jsonl"), "{\"type\":\"session\"}");
  EXPECT_EQ(*read_first_line(dir / "one.jsonl"), "only");
  // An empty file gives an empty header, not an error, so callers cannot tell it from a blank
  // first line.
  EXPECT_EQ(*read_first_line(dir / "empty.jsonl"), "");
  EXPECT_EQ(read_first_line(dir / "exact.jsonl")->size(), k_header_cap);
  for (const char* name : {"long.jsonl", "endless.jsonl"}) {
    auto line = read_first_line(dir / name);
    ASSERT_FALSE(line.ok()) << name;
    EXPECT_EQ(line.error().message(),
              "first line of " + (dir / name).string() + " is longer than 65536 bytes");
  }
}

TEST(ForeignFileTest, OnlyRegularFilesAreOpened) {
  Scratch dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.jsonl");

  for (const char* name : {"pipe.jsonl", "folder.jsonl"}) {
    auto file = File::open(dir / name);
    ASSERT_FALSE(file.ok()) << name;
    EXPECT_EQ(file.error().one_line(), "open " + (dir / name).string() + ": not a regular file");
  }
  // A device would open without blocking, yet it is refused too: the rule is the file's type, not
  // whether opening it might hang.
  auto null_device = File::open("/dev/null");
  ASSERT_FALSE(null_device.ok());
  EXPECT_EQ(null_device.error().one_line(), "open /dev/null: not a regular file");
  auto missing = File::open(dir / "gone.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "gone.jsonl").string());
  // The system's code is kept, so a caller can tell a file that has vanished from one that is
  // refused for its type.
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // Every reader goes through the same check, so none of them waits on the FIFO.
  EXPECT_FALSE(read_first_line(dir / "pipe.jsonl").ok());
  EXPECT_FALSE(LineReader::open(dir / "pipe.jsonl").ok());
  EXPECT_FALSE(tail_context(dir / "pipe.jsonl", k_usage_marker, pi_line_usage).ok());
}

// What a scan does with each session file it finds: a FIFO where a session
// file should be is one warning and one skipped item, and the scan goes on.
TEST(ForeignFileTest, FifoAmongSessionFilesIsAWarningNotAHang) {
  Scratch dir;
  write_file(dir / "a.jsonl", "{\"type\":\"session\",\"id\":\"a\"}\nline\n");
  ASSERT_EQ(::mkfifo((dir / "b.jsonl").c_str(), 0600), 0);
  write_file(dir / "c.jsonl", "{\"type\":\"session\",\"id\":\"c\"}\n");

  ScanCtx ctx;
  std::vector<std::string> headers;
  for (const char* name : {"a.jsonl", "b.jsonl", "c.jsonl"}) {
    auto header = read_first_line(dir / name);
    // A bad file is counted, reported and passed over, so c.jsonl is still read after the FIFO.
    if (!header.ok()) {
      ctx.stats.skipped += 1;
      ctx.warn("pi: " + std::string(name) + ": " + header.error().one_line());
      continue;
    }
    headers.push_back(*header);
  }
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(ctx.stats.skipped, 1u);
  EXPECT_THAT(ctx.stats.warnings, ElementsAre("pi: b.jsonl: open " + (dir / "b.jsonl").string() +
                                              ": not a regular file"));
}

TEST(ForeignFileTest, NamesFromOtherProgramsStayInsideTheirFolder) {
  Scratch dir;
  const fs::path base = dir / "sessions";
  fs::create_directories(base / "sub");
  fs::create_directories(dir / "secret");
  write_file(base / "sub" / "s.jsonl", "");
  write_file(dir / "secret" / "key", "");
  // The name "link/key" looks as if it stays below the base, so the text of a path is not enough
  // to judge by; the link has to be resolved.
  fs::create_symlink(dir / "secret", base / "link");

  struct Case {
    std::string name;
    std::optional<fs::path> path;
  };
  // A name need not exist to be accepted, as new.jsonl shows, and an absolute path is fine when it
  // leads below the base. The base itself is refused, whether given as "", "." or its full path.
  // In "sub/../../secret/key" the first step up cancels "sub" and the second leaves the base.
  const Case cases[] = {
      {"sub/s.jsonl", base / "sub" / "s.jsonl"},
      {"new.jsonl", base / "new.jsonl"},
      {(base / "sub" / "s.jsonl").string(), base / "sub" / "s.jsonl"},
      {"./sub/s.jsonl", base / "./sub/s.jsonl"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"../secret/key", std::nullopt},
      {"sub/../../secret/key", std::nullopt},
      {(base / ".." / "secret" / "key").string(), std::nullopt},
      {(dir / "secret" / "key").string(), std::nullopt},
      {base.string(), std::nullopt},
      {"link/key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = path_inside(base, c.name);
    if (c.path) {
      ASSERT_OK(path);
      // Path equality compares the elements as written, so the "./sub/s.jsonl" case also pins that
      // the result is not normalised.
      EXPECT_EQ(*path, *c.path);
    } else {
      ASSERT_FALSE(path.ok());
      // The message repeats the name exactly as it was given, so an empty name leaves it starting
      // with a space.
      EXPECT_EQ(path.error().message(), c.name + " is outside " + base.string());
    }
  }
}

}  // namespace
}  // namespace zav_import::util
