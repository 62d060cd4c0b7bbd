/*
 * Pins the importers' helpers for text, time and paths, mostly through tables of inputs and
 * expected results. The text tests cover titles, JSON display and message content; the time tests
 * turn timestamps and file times into milliseconds since 1970. The project root tests work on path
 * text alone for temporary folders and on a real folder tree under a changed HOME for
 * repositories. In that last test the order of calls matters, because answers are remembered
 * between them.
 */
#include "zav_import/util.hpp"

#include "scratch.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zav_import::util {
namespace {

namespace fs = std::filesystem;
using zav_protocol::json::Value;
using zav_test::ScopedEnv;
using zav_test::write_file;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += unit;
  }
  return out;
}

TEST(TextTest, TitleFromTakesTheFirstNonBlankLineWithSpacesSquashed) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  // The limit is 80 characters with the ellipsis included: 100 letters become 79 plus the
  // ellipsis. It counts characters and not bytes, since 80 two-byte letters come back whole.
  const Case cases[] = {
      {"  \t\n\t \n  Open   the\tdoor  \r\nmore\nlines", "Open the door"},
      {"   \n \t ", std::nullopt},
      {"", std::nullopt},
      {"first\r\nsecond", "first"},
      // Non-ASCII white space counts too: an ideographic space and NBSP.
      {"\u3000\nA\u00a0\u00a0B", "A B"},
      {repeat("x", 100), repeat("x", 79) + "\u2026"},
      {repeat("é", 80), repeat("é", 80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(title_from(c.text), c.title);
  }
}

TEST(TextTest, DisplayJsonShowsStringsBareAndOtherValuesPretty) {
  EXPECT_EQ(display_json(Value("plain \"text\"")), "plain \"text\"");
  // Object keys come out sorted, "a" before "b" although the input has them the other way round,
  // and an empty object stays on one line.
  EXPECT_EQ(display_json(Value::parse(R"({"b": [1, {}], "a": null})")),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(display_json(Value::parse("[]")), "[]");
  EXPECT_EQ(display_json(Value::parse("1.5")), "1.5");
  EXPECT_EQ(display_json(Value(true)), "true");
  // Long text is cut to 4000 characters, the last being the ellipsis.
  EXPECT_EQ(display_json(Value(repeat("a", 5000))), repeat("a", 3999) + "\u2026");
  // A string that is not UTF-8 cannot be written as JSON.
  EXPECT_EQ(display_json(Value::object({{"k", "\xff"}})), "");
}

TEST(TextTest, ContentTextJoinsTheTextBlocks) {
  // A block counts only if it is an object of a text type whose "text" is a string. The image, the
  // number 5 and the bare string are skipped and leave no empty line in the result.
  const Value blocks = Value::parse(R"([
    {"type": "text", "text": "a"},
    {"type": "image", "text": "not this"},
    {"type": "output_text", "text": "b"},
    {"type": "input_text", "text": 5},
    "plain",
    {"type": "input_text", "text": "c"}
  ])");
  EXPECT_EQ(content_text(blocks), "a\nb\nc");
  EXPECT_EQ(content_text(Value("just text")), "just text");
  EXPECT_EQ(content_text(Value(5)), "");
  EXPECT_EQ(content_text(Value::array()), "");
}

TEST(TimeTest, ParseTsReadsRfc3339Only) {
  // 2024-05-01T08:00:00.250Z
  constexpr int64_t k_may_first = 1714550400250;
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // The offset is subtracted to reach UTC: 10:00 at +02:00 and 05:30 at -02:30 are both 08:00Z.
  // Digits past the milliseconds are dropped, not rounded, so .2509999999 still gives 250. Seconds
  // and an offset with a colon, or Z, are required, and trailing text is refused.
  const Case cases[] = {
      {"2024-05-01T10:00:00.250+02:00", k_may_first},
      {"2024-05-01T08:00:00.250Z", k_may_first},
      {"2024-05-01t08:00:00.250z", k_may_first},
      {"2024-05-01 08:00:00.250Z", k_may_first},
      {"2024-05-01T05:30:00.250-02:30", k_may_first},
      {"2024-05-01T08:00:00.2509999999Z", k_may_first},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.500Z", -500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T08:00:00", std::nullopt},
      {"2024-05-01T08:00Z", std::nullopt},
      {"2024-05-01T08:00:00.Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T08:00:00+0200", std::nullopt},
      {"2024-05-01T08:00:00Z ", std::nullopt},
      {"24-05-01T08:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ts(c.text), c.ms);
  }
}

TEST(TimeTest, FingerprintIsModificationMillisecondsAndSize) {
  Scratch dir;
  const fs::path file = dir / "s.jsonl";
  write_file(file, "0123456789");
  // The first entry is the access time, left as it is; the second sets the modification time to
  // 1700000000 s plus 500,000,000 ns, which is 1700000000500 ms.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto fingerprint = file_fingerprint(file);
  ASSERT_OK(fingerprint);
  EXPECT_EQ(*fingerprint, "1700000000500:10");
  auto meta = metadata(file);
  ASSERT_OK(meta);
  EXPECT_EQ(mtime_ms(*meta), 1700000000500);
  EXPECT_TRUE(meta->regular);

  // Five seconds before 1970: the fingerprint falls back to 0 for the time, while mtime_ms reports
  // no value.
  const timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(*file_fingerprint(file), "0:10");
  EXPECT_EQ(mtime_ms(*metadata(file)), std::nullopt);

  auto missing = file_fingerprint(dir / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(ProjectRootTest, TempRootsAreFixed) {
  struct Case {
    std::string path;
    std::optional<std::string> root;
  };
  // Whole path components are compared from the start of the path, so "/tmpfoo" and
  // "/home/dev/tmp" do not match. Both spellings of a folder give the one under /private.
  const Case cases[] = {
      {"/tmp", "/private/tmp"},
      {"/tmp/x/y", "/private/tmp"},
      {"/private/tmp/", "/private/tmp"},
      {"/var/folders/ab/T", "/private/var/folders"},
      {"/private/var/folders", "/private/var/folders"},
      {"/tmpfoo", std::nullopt},
      {"/private", std::nullopt},
      {"/var", std::nullopt},
      {"/home/dev/tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(temp_root(c.path), c.root);
  }
  EXPECT_EQ(project_root_for("/tmp/some/work"), "/private/tmp");
}

TEST(ProjectRootTest, OutermostRepositoryBelowHomeWins) {
  Scratch dir;
  const fs::path home = dir / "home";
  const fs::path outer = home / "code" / "outer";
  const fs::path inner = outer / "vendor" / "inner";
  fs::create_directories(inner / "lib");
  fs::create_directories(outer / ".git");
  write_file(inner / ".git", "gitdir: ../../.git/modules/inner\n");  // a submodule's .git file
  fs::create_directories(home / ".git");  // home itself is never a project root
  fs::create_directories(home / "notes" / "drafts");
  // HOME has to point into the tree before the first lookup, because the search for repositories
  // stops there.
  ScopedEnv env("HOME", home.c_str());

  // Both inner and outer hold a .git entry, and the one nearer to home is chosen.
  EXPECT_EQ(project_root_for((inner / "lib").string()), outer.string());
  EXPECT_EQ(project_root_for(inner.string() + "/"), outer.string());
  EXPECT_EQ(project_root_for(home.string()), home.string());
  // With no repository below home the folder is its own root, without the trailing slashes. The
  // double slash also keeps this lookup apart from the spellings used further down.
  EXPECT_EQ(project_root_for((home / "notes" / "drafts").string() + "//"),
            (home / "notes" / "drafts").string());
  EXPECT_EQ(project_root_for((home / "notes").string()), (home / "notes").string());

  // Looked up once per folder: a repository made later is not seen there.
  const std::string drafts = (home / "notes" / "drafts").string();
  // Fills the remembered answer for this exact spelling, so it must run before the repository is
  // created.
  EXPECT_EQ(project_root_for(drafts), drafts);
  fs::create_directories(home / "notes" / ".git");
  EXPECT_EQ(project_root_for(drafts), drafts);
  // The added slash makes this a spelling not asked for before, so the folders are searched again
  // and the new repository is found.
  EXPECT_EQ(project_root_for(drafts + "/"), (home / "notes").string());
  // The root folder is never tested for ".git".
  EXPECT_EQ(project_root_for("/"), "/");
}

}  // namespace
}  // namespace zav_import::util
