/*
 * Checks how slash commands reported as JSON become lists, and how those lists are kept in
 * commands.json. The first tests call from_claude_init, from_json_array and merge directly and
 * compare the results, order included. The others run CommandsCache on the fixture's temp
 * directory: put stores a list under a key and writes the file only if something changed, and get
 * gives the list back, from an earlier instance's file too. Several tests build a second cache on
 * the same directory to play a restart.
 */
#include "zavd/commands/commands_cache.hpp"

#include "protocol/json_reader.hpp"
#include "support/temp_dir.hpp"
#include "zavd/commands/reported.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace types = zav_protocol::types;
using zavd::commands::CommandsCache;
using Json = zav_protocol::json::Value;

// Fills the members by position: name, description, run, source. A null description means that
// none was reported.
types::SlashCommand command(std::string name, std::optional<std::string> description,
                            types::CommandRun run, std::optional<std::string> source) {
  return {std::move(name), std::move(description), run, std::move(source)};
}

// The result keeps the order of slash_commands. Of its six entries the mcp__ name, the name with
// leading underscores and the number 7 drop out. Being listed in skills, or holding a colon as in
// my-plugin:deploy, decides the source, and terminal_slash_commands decides the run mode.
TEST(ReportedCommandsTest, ClaudeInitSortsNamesIntoSkillsPluginsAndCommands) {
  const Json init = Json::parse(R"({
    "type": "system", "subtype": "init",
    "slash_commands": ["review", "my-plugin:deploy", "mcp__srv__tool", "__internal", "help", 7],
    "skills": ["review"],
    "terminal_slash_commands": ["help"]
  })");
  const auto list = zavd::commands::from_claude_init(init);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], command("review", std::nullopt, types::CommandRun::chat, "skill"));
  EXPECT_EQ(list[1], command("my-plugin:deploy", std::nullopt, types::CommandRun::chat, "plugin"));
  EXPECT_EQ(list[2], command("help", std::nullopt, types::CommandRun::terminal, "command"));
  // Input of the wrong shape gives an empty list, not an error: first no object at all, then a
  // slash_commands that is no array.
  EXPECT_TRUE(zavd::commands::from_claude_init(Json::array()).empty());
  EXPECT_TRUE(zavd::commands::from_claude_init(Json::parse(R"({"slash_commands": 3})")).empty());
}

// All leading slashes go, so //model becomes model. An empty description turns into null, and
// entries without a string name are skipped.
TEST(ReportedCommandsTest, HermesListDropsSlashesAndEmptyDescriptions) {
  const Json commands = Json::parse(R"([
    {"name": "/compress", "description": ""},
    {"name": "//model", "description": "Pick a model"},
    {"name": 5}, "plain", {"description": "no name"}
  ])");
  const auto list = zavd::commands::from_json_array(commands);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], command("compress", std::nullopt, types::CommandRun::chat, "hermes"));
  EXPECT_EQ(list[1], command("model", "Pick a model", types::CommandRun::chat, "hermes"));
  EXPECT_TRUE(zavd::commands::from_json_array(Json::object()).empty());
}

// The first list wins over the second, and within the second an earlier entry wins too: the later
// review, described as "again", is lost.
TEST(ReportedCommandsTest, MergeKeepsTheFirstOfEachName) {
  const auto help = command("help", "Help", types::CommandRun::terminal, "built-in");
  const auto merged = zavd::commands::merge(
      {help}, {command("help", std::nullopt, types::CommandRun::chat, "command"),
               command("review", std::nullopt, types::CommandRun::chat, "skill"),
               command("review", "again", types::CommandRun::chat, "skill")});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], help);
  EXPECT_EQ(merged[1].name, "review");
  EXPECT_FALSE(merged[1].description.has_value());
}

class CommandsCacheTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return m_tmp.path(); }
  zav_test::TempDir m_tmp;
};

TEST_F(CommandsCacheTest, WritesTheFileOnlyWhenAListChanges) {
  const auto file = dir() / "commands.json";
  {
    CommandsCache cache(dir());
    EXPECT_FALSE(cache.get("claude").has_value());
    EXPECT_FALSE(std::filesystem::exists(file));  // reading creates nothing
    std::vector list{command("review", std::nullopt, types::CommandRun::chat, "command")};
    cache.put("claude", list);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(
        zav_test::read_file(file),
        R"({"claude":[{"name":"review","description":null,"run":"chat","source":"command"}]})");

    // The same list again: the file is not touched.
    std::filesystem::remove(file);
    // With the file removed, a write would bring it back, so its absence shows that put compared
    // the lists and stopped.
    cache.put("claude", list);
    EXPECT_FALSE(std::filesystem::exists(file));

    // One description changed: rewritten, with every key in memory.
    list[0].description = "Review";
    cache.put("claude", list);
    cache.put("hermes:work",
              {command("compress", std::nullopt, types::CommandRun::chat, "hermes")});
    EXPECT_EQ(cache.get("claude"), std::optional(list));
  }
  // A new daemon reads the lists back from the file.
  CommandsCache again(dir());
  ASSERT_TRUE(again.get("hermes:work").has_value());
  EXPECT_EQ(again.get("hermes:work")->at(0).name, "compress");
  EXPECT_EQ(again.get("claude")->at(0).description, std::optional<std::string>("Review"));
  const std::vector<types::SlashCommand> list_after_restart = *again.get("claude");

  // The same report as the first thing after a restart leaves the file alone
  // too (dated long ago, a rewrite would show).
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
  CommandsCache restarted(dir());
  // No get comes before this put, so put itself has to compare with what the file holds. With only
  // its empty memory to go by, it would take the list for new and rewrite the file.
  restarted.put("claude", list_after_restart);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1000);
}

TEST_F(CommandsCacheTest, AMalformedFileCountsAsEmptyAndIsReplacedOnTheNextChange) {
  const auto file = dir() / "commands.json";
  // One bad entry spoils the whole file: a missing member, or one given twice.
  for (const char* bad :
       {R"("hermes:x":[{"run":"chat"}])", R"("hermes:x":[{"name":"b","run":"chat","name":"c"}])"}) {
    SCOPED_TRACE(bad);
    // The claude entry comes before the bad one and still must not survive: get finds nothing, and
    // the next put writes a file with only its own key.
    std::ofstream(file) << R"({"claude":[{"name":"a","run":"chat"}],)" << bad << "}";
    CommandsCache cache(dir());
    EXPECT_FALSE(cache.get("claude").has_value());
    cache.put("hermes:default", {command("x", std::nullopt, types::CommandRun::chat, "hermes")});
    EXPECT_EQ(
        zav_test::read_file(file),
        R"({"hermes:default":[{"name":"x","description":null,"run":"chat","source":"hermes"}]})");
  }
}

TEST_F(CommandsCacheTest, AFifoInPlaceOfTheFileDoesNotHang) {
  const auto file = dir() / "commands.json";
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does. A
  // plain blocking open in the cache would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  CommandsCache cache(dir());
  EXPECT_FALSE(cache.get("claude").has_value());
  cache.put("claude", {command("review", std::nullopt, types::CommandRun::chat, "command")});
  EXPECT_EQ(cache.get("claude")->size(), 1u);  // kept in memory all the same
}

}  // namespace
