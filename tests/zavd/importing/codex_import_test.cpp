// A real codex home imported with `zavd import codex`, then read over the
// daemon's socket: the thread list, transcripts with their paging and cache,
// context usage and resume commands.

#include "daemon_fixture.hpp"
#include "support/harness_fixture.hpp"
#include "support/run_program.hpp"
#include "zav_store/database.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace zavd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using zav_test::LineClient;

// Session ids of four threads in the imported home. A rollout's file name contains its session id,
// which is what rollout() searches for.
constexpr std::string_view k_plain = "01a2693c-a268-7bc2-935d-d171a1632810";
constexpr std::string_view k_tools = "01a2693c-a5e6-7ac1-b522-a9fd5fdb0213";
constexpr std::string_view k_spawner = "01a2693c-c326-73f0-bc24-cf1507a529b3";
constexpr std::string_view k_subagent = "01a2693c-c417-7812-8219-68377854e83e";

// Gives each test a codex home of its own in a temporary folder, with HOME and CODEX_HOME pointing
// there. The tests first call import(), which runs the program to its end, and then open the store
// themselves or start a daemon on the same data folder.
class CodexImportTest : public zav_test::DaemonTest {
 protected:
  void SetUp() override {
    // The folder must exist before TMPDIR names it, because the TempDir is made inside it. An
    // existing folder is no error here.
    fs::create_directories(ZAVD_SCRATCH);
    // In the build tree: project roots treat the temporary folders apart.
    zav_test::ScopedEnv tmp("TMPDIR", ZAVD_SCRATCH);
    // Held by pointer so that it is built here, while the TMPDIR override is in force; a plain
    // member would be built before SetUp runs. The override ends with this function.
    m_fixture = std::make_unique<zav_test::TempDir>();
    const std::string why = zav_test::relocate_harness_home(ZAV_HARNESS_HOMES, fx());
    if (!why.empty()) {
      SKIP_OR_FAIL_WITHOUT_FIXTURES(why);
    }
    m_extra_env["HOME"] = fx().string();
    m_extra_env["CODEX_HOME"] = codex().string();
  }

  fs::path fx() const { return m_fixture->path() / "home"; }
  fs::path codex() const { return fx() / ".codex"; }
  // Looks for the id anywhere in the file name, and the first match wins. Without a match it
  // records a failure but returns an empty path, so the caller goes on.
  fs::path rollout(std::string_view id) const {
    for (const auto& entry : fs::recursive_directory_iterator(codex() / "sessions")) {
      if (entry.path().filename().string().find(id) != std::string::npos) {
        return entry.path();
      }
    }
    ADD_FAILURE() << "no rollout of " << id;
    return {};
  }

  // Runs the import as a separate process and returns the stats of its one source from the JSON
  // report on standard output. The checks are non-fatal, because ASSERT macros can't be used in a
  // function that returns a value; output that isn't JSON throws in json::parse.
  json import() {
    auto run = zav_test::run_program(ZAVD_PROGRAM,
                                     {"--data-dir", data_dir().string(), "import", "codex"}, env());
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["sources"].size(), 1u);
    EXPECT_EQ(report["sources"][0]["error"], nullptr);
    return report["sources"][0]["stats"];
  }

  std::unique_ptr<zav_test::TempDir> m_fixture;
};

// Rewrites bytes of a file in place and puts its modification time back, so
// that its size and time say nothing changed.
void rewrite_unseen(const fs::path& path, const std::string& from, const std::string& to) {
  // A different length would change the file's size and so give the edit away. A failed ASSERT
  // leaves only this helper, not the calling test.
  ASSERT_EQ(from.size(), to.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string text = zav_test::read_file(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  zav_test::write_file(path, text);
  // utimensat takes the access time first, then the modification time. Both were read before the
  // write, which sets a new modification time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Steps on from the file's own time and not from now, so the time differs from the earlier one
// however quickly the test runs. Content and size stay as they are.
void touch(const fs::path& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
}

TEST_F(CodexImportTest, ImportCommandCountsAndRecordsItsRuns) {
  const json first = import();
  EXPECT_EQ(first["threadsSeen"], 13);
  EXPECT_EQ(first["threadsAdded"], 13);
  EXPECT_EQ(first["agentsSeen"], 1);
  EXPECT_EQ(first["warnings"], json::array());

  const json again = import();
  EXPECT_EQ(again["threadsSeen"], 13);
  EXPECT_EQ(again["threadsUnchanged"], 13);
  EXPECT_EQ(again["threadsAdded"], 0);
  EXPECT_EQ(again["threadsUpdated"], 0);

  // Only the time changes, yet that thread counts as updated: 1 updated and 12 unchanged make the
  // 13 seen.
  touch(rollout(k_tools));
  const json touched = import();
  EXPECT_EQ(touched["threadsUpdated"], 1);
  EXPECT_EQ(touched["threadsUnchanged"], 12);

  auto db = zav_core::store::Database::open((data_dir() / "zav.db").string(),
                                            zav_core::store::Database::OpenMode::read_write);
  ASSERT_OK(db);
  auto rows = db->prepare(
      "SELECT source, finished_at IS NOT NULL, json_extract(stats_json, '$.threadsUpdated'), error"
      " FROM import_runs ORDER BY id");
  ASSERT_OK(rows);
  std::vector<std::string> seen;
  while (*rows->step() == zav_core::store::Statement::Step::row) {
    std::string source;
    bool finished = false;
    int64_t updated = 0;
    std::optional<std::string> error;
    ASSERT_OK(rows->read(0, source));
    ASSERT_OK(rows->read(1, finished));
    ASSERT_OK(rows->read(2, updated));
    ASSERT_OK(rows->read(3, error));
    EXPECT_TRUE(finished);
    EXPECT_EQ(error, std::nullopt);
    seen.push_back(fmt::format("{}:{}", source, updated));
  }
  EXPECT_THAT(seen, ElementsAre("codex:0", "codex:0", "codex:1"));
}

TEST_F(CodexImportTest, ThreadsReadOverTheSocket) {
  import();
  {
    // One thread that was never imported, as far as the store knows.
    auto db = zav_core::store::Database::open((data_dir() / "zav.db").string(),
                                              zav_core::store::Database::OpenMode::read_write);
    ASSERT_OK(db);
    // The row and its link to the subagent stay, so the thread is still listed but its transcript
    // can't be read.
    ASSERT_OK(db->execute(
        fmt::format("UPDATE threads SET import_key = NULL WHERE session_id = '{}'", k_spawner)));
  }
  auto daemon = start();
  LineClient c = authenticated();

  const json list = call(c, "threads.list", {{"includeAutomated", true}, {"limit", 50}});
  ASSERT_EQ(list["result"]["total"], 13) << list;
  // The constants are session ids while the other methods take thread ids, so this map leads from
  // one to the other.
  std::map<std::string, json> by_session;
  for (const auto& thread : list["result"]["items"]) {
    by_session[thread["session"]["sessionId"].get<std::string>()] = thread;
    EXPECT_FALSE(thread["title"].get<std::string>().empty());
    EXPECT_NE(thread["projectId"], nullptr) << thread;
  }
  const json& plain = by_session.at(std::string(k_plain));
  EXPECT_EQ(plain["title"], "Hi there! What is a rollout file, in one sentence?");
  EXPECT_EQ(by_session.at(std::string(k_subagent))["parentId"],
            by_session.at(std::string(k_spawner))["id"]);
  EXPECT_EQ(by_session.at(std::string(k_spawner))["childCount"], 1);

  // Every thread's transcript reads, and the tool turn in order.
  for (const auto& [session, thread] : by_session) {
    const json page = call(c, "threads.transcript", {{"threadId", thread["id"]}});
    if (session == k_spawner) {
      EXPECT_EQ(page["error"],
                json({{"code", -32004}, {"message", "thread has no readable source yet"}}));
      // The context answer differs: a known thread without a source gives a null result, not an
      // error.
      EXPECT_EQ(call(c, "threads.context", {{"threadId", thread["id"]}})["result"], nullptr);
      continue;
    }
    ASSERT_TRUE(page.contains("result")) << page;
    EXPECT_GT(page["result"]["total"], 0) << session;
  }
  const std::string tools = by_session.at(std::string(k_tools))["id"];
  const json page = call(c, "threads.transcript", {{"threadId", tools}});
  std::vector<std::string> kinds;
  for (const auto& item : page["result"]["items"]) {
    kinds.push_back(item["kind"]);
  }
  EXPECT_THAT(kinds,
              ElementsAre("user", "toolCall", "toolResult", "toolCall", "toolResult", "assistant"));
  EXPECT_EQ(page["result"]["items"][1]["callId"], page["result"]["items"][2]["callId"]);

  // Paging.
  const auto slice = [&](const json& params) {
    // Adds the thread to a copy of the paging parameters, then returns the kinds, the total and
    // the offset the daemon reports, which may differ from the one asked for.
    json with = params;
    with["threadId"] = tools;
    const json result = call(c, "threads.transcript", with)["result"];
    std::vector<std::string> got;
    for (const auto& item : result["items"]) {
      got.push_back(item["kind"]);
    }
    return std::make_tuple(got, result["total"].get<int>(), result["offset"].get<int>());
  };
  using Slice = std::tuple<std::vector<std::string>, int, int>;
  // Positions 2 and 3 of the six items; total counts the whole transcript, not the slice.
  EXPECT_EQ(slice({{"offset", 2}, {"limit", 2}}), Slice({"toolResult", "toolCall"}, 6, 2));
  // An offset past the end is brought back to the total, so 9 becomes 6 and the slice is empty.
  EXPECT_EQ(slice({{"offset", 9}}), Slice({}, 6, 6));
  // A limit of 0 still gives one item.
  EXPECT_EQ(slice({{"limit", 0}}), Slice({"user"}, 6, 0));
  EXPECT_EQ(std::get<0>(slice({{"offset", 5}, {"limit", 5000}})).size(), 1u);

  EXPECT_EQ(call(c, "threads.context", {{"threadId", tools}})["result"],
            json({{"used", 1502}, {"window", 258400}, {"model", nullptr}}));
  const std::string cwd = (fx() / "notes").string();
  EXPECT_EQ(call(c, "threads.resumeCommand", {{"threadId", plain["id"]}})["result"],
            json({{"program", "codex"},
                  {"args", {"resume", k_plain}},
                  {"cwd", cwd},
                  {"env", json::array()},
                  {"display", fmt::format("cd {} && codex resume {}", cwd, k_plain)}}));

  // An unknown id is an error for all three methods, including threads.context, and shares its
  // code with the unreadable thread above; only the message tells them apart.
  for (const char* method : {"threads.transcript", "threads.context", "threads.resumeCommand"}) {
    EXPECT_EQ(call(c, method, {{"threadId", "t-none"}})["error"],
              json({{"code", -32004}, {"message", "no thread t-none"}}))
        << method;
  }
}

TEST_F(CodexImportTest, TranscriptsAreCachedWhileTheirFilesStayUnchanged) {
  import();
  auto daemon = start();
  LineClient c = authenticated();
  const json list = call(c, "threads.list", {{"includeAutomated", true}, {"limit", 50}});
  std::string plain;
  std::vector<std::string> others;
  for (const auto& thread : list["result"]["items"]) {
    if (thread["session"]["sessionId"] == k_plain) {
      plain = thread["id"];
    } else {
      others.push_back(thread["id"]);
    }
  }
  ASSERT_FALSE(plain.empty());
  const fs::path file = rollout(k_plain);
  // Asks the daemon on each call, so the text shows where the answer came from: the old words mean
  // the cache, the new ones mean the file was read again.
  const auto first_user = [&] {
    return call(c, "threads.transcript", {{"threadId", plain}})["result"]["items"][0]["text"]
        .get<std::string>();
  };
  EXPECT_EQ(first_user(), "Hi there! What is a rollout file, in one sentence?");

  // The same size and time: the cached transcript answers.
  rewrite_unseen(file, "Hi there! What", "Ho there! What");
  EXPECT_EQ(first_user(), "Hi there! What is a rollout file, in one sentence?");
  // A new time: read again.
  touch(file);
  EXPECT_EQ(first_user(), "Ho there! What is a rollout file, in one sentence?");

  // Eight other threads read since push it out, though it is unchanged.
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(call(c, "threads.transcript", {{"threadId", others[i]}}).contains("result"));
  }
  // The size and time still match those of the last read, so new words can only mean that the
  // entry was gone.
  rewrite_unseen(file, "Ho there! What", "Ha there! What");
  EXPECT_EQ(first_user(), "Ha there! What is a rollout file, in one sentence?");
}

}  // namespace
}  // namespace zavd
