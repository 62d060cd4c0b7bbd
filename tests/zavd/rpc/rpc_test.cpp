/*
 * Calls the RPC methods through dispatch on a real application state opened in a temporary folder,
 * with no daemon or socket in between. Each call runs to its end before the test goes on, and the
 * state lives for the whole test, so a later read shows what earlier calls stored. Tests of
 * notifications subscribe before making changes, then drain the receiver and compare what was sent
 * with the answers. The project tests also point HOME into the temporary folder, so that "~" has a
 * known meaning.
 */
#include "zavd/rpc/rpc.hpp"

#include "state/land_after_store_call.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zavd::rpc {
namespace {

using zav_protocol::json::Value;
using zav_protocol::rpc::RpcError;
using zav_protocol::rpc::RpcNotification;
using zav_test::run_sync;
using zav_test::ScopedEnv;
using zav_test::TempDir;
using zav_test::write_file;
namespace fs = std::filesystem;

// Turns a reply into one line for failure messages. A result can be a value or text already
// written as JSON, and both are shown the same way.
std::string describe(const Reply& reply) {
  if (const auto* error = std::get_if<RpcError>(&reply)) {
    return "error " + std::to_string(error->code) + " " + error->message;
  }
  if (const auto* written = std::get_if<ResultText>(&reply)) {
    return "result " + written->text;
  }
  return "result " + std::get<Value>(reply).dump();
}

// Opens a fresh state for each test and offers three ways in: call() gives the raw reply, ok()
// insists on a result, and drain() collects the notifications.
class RpcTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor because a fatal assertion needs a function it can return
  // from. If opening fails, the test body is skipped and never meets the null m_state.
  void SetUp() override {
    auto opened = app::open_state(m_tmp / "data", m_pool);
    ASSERT_OK(opened);
    m_state = std::move(*opened);
  }

  Reply call(std::string method, Value params) {
    return run_sync(dispatch(m_state, std::move(method), std::move(params)));
  }

  // The result of a call that must succeed.
  Value ok(std::string method, Value params) {
    auto reply = call(std::move(method), std::move(params));
    if (const auto* written = std::get_if<ResultText>(&reply)) {
      // Parsed back so that tests can compare values without knowing which of the two forms a
      // method answers in.
      return Value::parse(written->text);
    }
    EXPECT_TRUE(std::holds_alternative<Value>(reply)) << describe(reply);
    // After an error the test goes on with a null value, so the failure above is recorded without
    // std::get throwing.
    return std::holds_alternative<Value>(reply) ? std::get<Value>(reply) : Value();
  }

  // Every notification sent so far, oldest first.
  static std::vector<RpcNotification> drain(
      runtime::Broadcast<zav_protocol::rpc::SharedNotification>::Receiver& receiver) {
    std::vector<RpcNotification> out;
    // Takes what is waiting and doesn't block. A receive can come back without an item; it is
    // passed over so that the ones behind it are still read.
    while (auto got = receiver.try_recv()) {
      if (got->item) {
        out.push_back(**got->item);
      }
    }
    return out;
  }

  // The folder and the pool come before m_state, which is opened with both. Members are destroyed
  // in reverse, so this object lets go of the state first.
  TempDir m_tmp;
  runtime::BlockingPool m_pool{4};
  std::shared_ptr<state::AppState> m_state;
};

TEST_F(RpcTest, AnswersEachFailureWithItsCodeAndMessage) {
  struct Case {
    std::string method;
    Value params;
    int32_t code;
    std::string message;
  };
  const std::string range = "compactAt must be between 50000 and 1000000 tokens";
  // The rows also fix the order of the checks. Params are read before anything is looked up:
  // threads.send without text complains of the field, not of the unknown thread. Values come next:
  // groups.update with an empty name and an unknown group answers -32602, and the same group with
  // a good change answers -32004. An agentId of one space isn't trimmed to nothing, so it is
  // looked up and not found.
  const std::vector<Case> cases = {
      // Names match whole and case-sensitively, before the params are read.
      {"Threads.list", nullptr, -32601, "unknown method Threads.list"},
      {"doctor ", nullptr, -32601, "unknown method doctor "},
      {"threads", {{"threadId", 5}}, -32601, "unknown method threads"},
      {"hello", {{"token", "x"}}, -32600, "already authenticated"},
      // Only threads.list and import.run take null for a record.
      {"threads.get", nullptr, -32602, "invalid type: null, expected struct ThreadIdParams"},
      {"threads.get", Value::object(), -32602, "missing field `threadId`"},
      {"threads.get", {{"threadId", "t-none"}}, -32004, "no thread t-none"},
      {"import.run", {{"sources", nullptr}}, -32602, "invalid type: null, expected a sequence"},
      {"settings.set", {{"compactAt", -1}}, -32602, "invalid value: integer `-1`, expected u64"},
      {"settings.set", {{"compactAt", 49999}}, -32602, range},
      {"settings.set", {{"compactAt", 1000001}}, -32602, range},
      {"groups.create", {{"name", " \t "}}, -32602, "a group needs a name"},
      {"groups.update", {{"groupId", "g-x"}, {"name", ""}}, -32602, "a group needs a name"},
      {"groups.update", {{"groupId", "g-x"}, {"pinned", true}}, -32004, "no group g-x"},
      {"groups.delete", {{"groupId", "g-x"}}, -32004, "no group g-x"},
      {"groups.add", {{"groupId", "g-x"}}, -32602, "missing field `threadIds`"},
      {"groups.add", {{"groupId", "g-x"}, {"threadIds", Value::array()}}, -32004, "no group g-x"},
      {"agents.save",
       {{"name", " "}, {"harness", "pi"}, {"autonomy", 0}},
       -32602,
       "name is required"},
      {"agents.save",
       {{"name", "a"}, {"harness", "pi"}, {"autonomy", 0}, {"compactAt", 10}},
       -32602,
       range},
      {"agents.save",
       {{"id", "a-none"}, {"name", "a"}, {"harness", "pi"}, {"autonomy", 0}},
       -32004,
       "no agent a-none"},
      {"agents.delete", {{"agentId", ""}}, -32602, "agentId is required"},
      {"agents.delete", {{"agentId", " "}}, -32004, "no such agent"},
      {"projects.files", {{"projectId", "p-none"}}, -32004, "no project p-none"},
      {"projects.create", {{"path", ""}}, -32602, "path is required"},
      {"projects.create", {{"path", " \t\n"}, {"createFolder", true}}, -32602, "path is required"},
      {"projects.create", {{"path", "rel/dir"}}, -32602, "use an absolute path or ~/…"},
      {"projects.create", {{"path", "~someone/x"}}, -32602, "use an absolute path or ~/…"},
      {"attachments.upload", {{"name", "a"}, {"data", "aGk"}}, -32602, "data isn't base64"},
      {"attachments.upload", {{"name", "a"}, {"data", ""}}, -32602, "a is empty"},
      {"attachments.upload", {{"name", "a"}}, -32602, "missing field `data`"},
      {"attachments.locateFile", {{"name", "a"}}, -32602, "missing field `size`"},
      {"attachments.locateFolder", nullptr, -32602,
       "invalid type: null, expected struct LocateFolderParams"},
      {"threads.send", {{"threadId", "t"}}, -32602, "missing field `text`"},
      {"threads.send", {{"threadId", "t"}, {"text", "hi"}}, -32004, "no thread t"},
      {"models.list", Value::object(), -32602, "missing field `harness`"},
      {"devices.revoke", nullptr, -32602, "invalid type: null, expected struct DeviceIdParams"},
  };
  for (const auto& c : cases) {
    // Many rows share a method, so the params are needed to tell which one failed.
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const Reply reply = call(c.method, c.params);
    const auto* error = std::get_if<RpcError>(&reply);
    ASSERT_NE(error, nullptr) << describe(reply);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
    EXPECT_FALSE(error->data.has_value());
  }
  // None of the refused changes was stored.
  EXPECT_EQ(ok("settings.get", nullptr), Value({{"compactAt", nullptr}}));
  // With the settings above, this covers the methods whose refusal comes after the params were
  // read well.
  EXPECT_EQ(ok("groups.list", nullptr), Value::array());
}

TEST_F(RpcTest, ReadsParamsLikeTheFinishedMethod) {
  // threads.list reads null, no fields and the array form alike.
  const Value empty = ok("threads.list", nullptr);
  EXPECT_EQ(empty["total"], 0);
  // In the array form fields go by position, so an empty array leaves all of them out, just like
  // an empty object.
  EXPECT_EQ(ok("threads.list", Value::object()), empty);
  EXPECT_EQ(ok("threads.list", Value::array()), empty);
  // An unknown key is ignored and doesn't make the params invalid.
  EXPECT_EQ(ok("threads.list", {{"limit", 5}, {"unknownKey", true}}), empty);
  // Methods without a params record take anything.
  EXPECT_EQ(ok("settings.get", 5), Value({{"compactAt", nullptr}}));
  EXPECT_EQ(ok("groups.list", Value::array({1, 2})), Value::array());
  EXPECT_TRUE(ok("agents.list", "x").is_array());
  EXPECT_EQ(ok("projects.list", true), Value::array());
}

TEST_F(RpcTest, SettingsSetStoresRefreshesAndTellsEveryone) {
  // Subscribed before the first change, so that the counts below take in everything the calls
  // send.
  auto receiver = m_state->events().subscribe();

  const Reply refused = call("settings.set", {{"compactAt", 10}});
  ASSERT_TRUE(std::holds_alternative<RpcError>(refused));
  EXPECT_EQ(std::get<RpcError>(refused),
            (RpcError{-32602, "compactAt must be between 50000 and 1000000 tokens", std::nullopt}));
  EXPECT_TRUE(drain(receiver).empty());

  // The bounds themselves are allowed.
  EXPECT_EQ(ok("settings.set", {{"compactAt", 1000000}}), Value({{"compactAt", 1000000}}));
  // The array form again: the first position is compactAt.
  EXPECT_EQ(ok("settings.set", Value::array({50000})), Value({{"compactAt", 50000}}));
  EXPECT_EQ(ok("settings.get", nullptr), Value({{"compactAt", 50000}}));
  // The limits held in memory must follow the store at once, without opening the state again.
  EXPECT_EQ(m_state->compact_limits().settings.compact_at, 50000u);

  auto sent = drain(receiver);
  // Two accepted calls, two notifications, in the order of the calls; the refused one added none.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "settings.changed");
  EXPECT_EQ(sent[1].params, Value({{"compactAt", 50000}}));

  // {} clears the limit and still tells clients.
  EXPECT_EQ(ok("settings.set", Value::object()), Value({{"compactAt", nullptr}}));
  // A missing compactAt means "no limit" here, not "leave it as it is": the 50000 set before is
  // gone from memory too.
  EXPECT_FALSE(m_state->compact_limits().settings.compact_at.has_value());
  sent = drain(receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, Value({{"compactAt", nullptr}}));
}

TEST_F(RpcTest, GroupChangesAnswerAndBroadcastTheWholeList) {
  auto receiver = m_state->events().subscribe();

  const Value created = ok("groups.create", {{"name", " Work "}, {"pinned", true}});
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0]["id"];
  EXPECT_EQ(created[0]["name"], "Work");
  EXPECT_EQ(created[0]["pinned"], true);
  EXPECT_EQ(created[0]["threads"], Value::array());
  // A thread id that doesn't exist is no error, either here or in groups.add below, where the list
  // comes out unchanged.
  ok("groups.create", {{"name", "Later"}, {"threadIds", {"t-unknown"}}});

  const Value renamed = ok("groups.update", {{"groupId", id}, {"name", "Home"}});
  ASSERT_EQ(renamed.size(), 2u);
  // Renaming keeps the group's place, so "Home" is still ahead of "Later".
  EXPECT_EQ(renamed[0]["name"], "Home");
  // A thread in no group is not an error, and the list still goes out.
  EXPECT_EQ(ok("groups.remove", {{"threadId", "t-loose"}}), renamed);
  EXPECT_EQ(ok("groups.add", {{"groupId", id}, {"threadIds", {"t-unknown"}}}), renamed);
  const Value left = ok("groups.delete", {{"groupId", id}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "Later");
  EXPECT_EQ(ok("groups.list", nullptr), left);

  const auto sent = drain(receiver);
  // Two creates, an update, a remove, an add and a delete make six. The remove and the add changed
  // nothing and are counted all the same. Places 0, 2 and 5 are thus the first create, the rename
  // and the delete.
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& n : sent) {
    EXPECT_EQ(n.method, "groups.changed");
  }
  EXPECT_EQ(sent[0].params, created);
  EXPECT_EQ(sent[2].params, renamed);
  EXPECT_EQ(sent[5].params, left);

  // A refused change sends nothing.
  EXPECT_TRUE(std::holds_alternative<RpcError>(call("groups.delete", {{"groupId", id}})));
  EXPECT_TRUE(drain(receiver).empty());
}

// Two changes at once: whichever store call of the first the second lands
// after, the last notification clients get shows what is stored.
TEST_F(RpcTest, TheLastNotificationOfConcurrentChangesShowsTheStoredState) {
  struct Case {
    std::string method;
    Value first;
    Value second;
    std::string notification;
    std::string read;
  };
  // The two changes differ in value, so a notification left over from the wrong one can't pass for
  // the stored state.
  const Case cases[] = {
      {"settings.set",
       {{"compactAt", 50000}},
       {{"compactAt", 60000}},
       "settings.changed",
       "settings.get"},
      {"groups.create", {{"name", "First"}}, {{"name", "Second"}}, "groups.changed", "groups.list"},
  };
  for (const auto& c : cases) {
    // Tries each point in turn: the second change runs after store call 1 of the first, then after
    // call 2, and so on. No count is written down, so the test still covers a method that gains or
    // loses a store call.
    for (size_t after = 1;; ++after) {
      SCOPED_TRACE(fmt::format("{} with the second after store call {}", c.method, after));
      // A new receiver for each round keeps the notifications of earlier rounds out of this one.
      auto receiver = m_state->events().subscribe();
      zav_test::LandAfterStoreCall seam(*m_state, after, [&]() -> boost::asio::awaitable<void> {
        auto reply = co_await dispatch(m_state, c.method, c.second);
        EXPECT_FALSE(std::holds_alternative<RpcError>(reply)) << describe(reply);
      });
      ok(c.method, c.first);
      // The first change made fewer store calls than this, so the second never ran and every point
      // has been tried.
      if (!seam.fired()) {
        break;
      }
      std::optional<Value> last;
      // Each match overwrites the one before, which leaves the last notification a client would
      // see.
      for (auto& n : drain(receiver)) {
        if (n.method == c.notification) {
          last = std::move(n.params);
        }
      }
      ASSERT_TRUE(last);
      // Either change may win, and groups pile up from round to round, so the stored state is read
      // back and not spelled out. A change that read the state early and announced it late would
      // leave clients with an old list and fail here.
      EXPECT_EQ(*last, ok(c.read, nullptr));
    }
  }
}

TEST_F(RpcTest, AgentSaveRefreshesTheLimitsAndDeleteRemovesIt) {
  const Value saved =
      ok("agents.save",
         {{"name", "Reviewer"}, {"harness", "claude"}, {"autonomy", 2}, {"compactAt", 60000}});
  ASSERT_TRUE(saved.is_object());
  const std::string id = saved["id"];
  EXPECT_EQ(saved["name"], "Reviewer");
  EXPECT_EQ(saved["compactAt"], 60000);
  // Saving an agent must also refresh the limits held in memory, which are looked up by agent id.
  EXPECT_EQ(m_state->compact_limits().for_agent(id), 60000u);

  // Looks for the id and doesn't count on the new agent being the sole one listed.
  bool listed = false;
  for (const auto& agent : ok("agents.list", nullptr)) {
    listed = listed || agent["id"] == id;
  }
  EXPECT_TRUE(listed);

  // Saving with its id changes it; an unknown id stores nothing.
  const Value renamed =
      ok("agents.save", {{"id", id}, {"name", "Critic"}, {"harness", "claude"}, {"autonomy", 9}});
  EXPECT_EQ(renamed["id"], id);
  EXPECT_EQ(renamed["name"], "Critic");
  // An autonomy of 9 is brought down to 3 and not refused.
  EXPECT_EQ(renamed["autonomy"], 3);
  const size_t before = ok("agents.list", nullptr).size();
  const Reply unknown = call(
      "agents.save",
      {{"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"name", "X"}, {"harness", "pi"}, {"autonomy", 1}});
  ASSERT_TRUE(std::holds_alternative<RpcError>(unknown)) << describe(unknown);
  EXPECT_EQ(std::get<RpcError>(unknown),
            (RpcError{-32004, "no agent 01ARZ3NDEKTSV4RRFFQ69G5FAV", std::nullopt}));
  // An unknown id must not create an agent under that id, so the number of agents stays the same.
  EXPECT_EQ(ok("agents.list", nullptr).size(), before);

  EXPECT_EQ(ok("agents.delete", {{"agentId", id}}), Value(nullptr));
  // Deleting isn't repeatable in silence: the second time the agent is not found.
  const Reply again = call("agents.delete", {{"agentId", id}});
  ASSERT_TRUE(std::holds_alternative<RpcError>(again));
  EXPECT_EQ(std::get<RpcError>(again).code, -32004);
}

// ---- Projects ---------------------------------------------------------------

class ProjectsTest : public RpcTest {
 protected:
  // The base class is complete by now, so m_tmp exists and the folder can be made in it.
  ProjectsTest() { fs::create_directories(home()); }
  fs::path home() const { return m_tmp / "home"; }

  // The counterpart of ok() for calls that must be refused. A success is recorded as a failure and
  // gives an empty error, so the comparison in the test fails too.
  RpcError error_of(std::string method, Value params) {
    const Reply reply = call(std::move(method), std::move(params));
    EXPECT_TRUE(std::holds_alternative<RpcError>(reply)) << describe(reply);
    return std::holds_alternative<RpcError>(reply) ? std::get<RpcError>(reply) : RpcError{};
  }

  // Set while the fixture is constructed, which is before SetUp() opens the state.
  ScopedEnv m_home{"HOME", (m_tmp / "home").c_str()};
};

TEST_F(ProjectsTest, CreateChecksThePathAndMakesTheFolderOnlyWhenAsked) {
  // Two levels are missing, so creating it later also shows that parents are made.
  const fs::path missing = m_tmp / "new" / "deep";
  EXPECT_EQ(error_of("projects.create", {{"path", missing.string()}}),
            (RpcError{-32004, missing.string() + " doesn't exist", std::nullopt}));
  EXPECT_FALSE(fs::exists(missing));
  write_file(m_tmp / "file.txt", "x");
  EXPECT_EQ(
      error_of("projects.create", {{"path", (m_tmp / "file.txt").string()}}),
      (RpcError{-32602, (m_tmp / "file.txt").string() + " is a file, not a folder", std::nullopt}));
  // The parent is a regular file, so making the folder fails in the system call. That is a failure
  // of the daemon's work, -32603, and not a bad parameter.
  EXPECT_EQ(
      error_of("projects.create",
               {{"path", (m_tmp / "file.txt/sub").string()}, {"createFolder", true}}),
      (RpcError{-32603,
                "create " + (m_tmp / "file.txt/sub").string() + ": Not a directory (os error 20)",
                std::nullopt}));
  // A NUL byte would cut the path short, at a folder that exists.
  const std::string cut = m_tmp.path().string() + std::string(1, '\0') + "x";
  // The string holds the temporary folder's path, a NUL and "x". Read as a C string it would name
  // the folder itself and be accepted; taken whole it doesn't exist, and it can't be created
  // either.
  EXPECT_EQ(error_of("projects.create", {{"path", cut}}).code, -32004);
  EXPECT_EQ(error_of("projects.create", {{"path", cut}, {"createFolder", true}}).code, -32603);
  EXPECT_EQ(ok("projects.list", nullptr), Value::array());

  // The spaces and the trailing slash are removed before the path is used, and the name comes from
  // its last part.
  const Value created = ok("projects.create", {{"path", fmt::format(" {}/ ", missing.string())},
                                               {"createFolder", true}});
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(created["rootPath"], missing.string());
  EXPECT_EQ(created["name"], "deep");
  EXPECT_EQ(created["threadCount"], 0);
  EXPECT_EQ(created["lastActivityAt"], nullptr);
  // The same folder again is the same project, renamed when a name is given.
  const Value renamed = ok("projects.create", {{"path", missing.string()}, {"name", " Deep "}});
  // A project is known by its root path, so this finds the existing row, and the list below still
  // has one entry.
  EXPECT_EQ(renamed["id"], created["id"]);
  EXPECT_EQ(renamed["name"], "Deep");
  EXPECT_EQ(ok("projects.list", nullptr), Value::array({renamed}));
}

TEST_F(ProjectsTest, CreateExpandsTheHomeFolder) {
  EXPECT_EQ(ok("projects.create", {{"path", "~"}})["rootPath"], home().string());
  const Value made = ok("projects.create", {{"path", "~/site/"}, {"createFolder", true}});
  EXPECT_EQ(made["rootPath"], (home() / "site").string());
  EXPECT_EQ(made["name"], "site");
  EXPECT_TRUE(fs::is_directory(home() / "site"));
  // Dropping trailing slashes must stop at the root: "//" becomes "/" and not an empty path.
  EXPECT_EQ(ok("projects.create", {{"path", "//"}})["rootPath"], "/");
}

TEST_F(ProjectsTest, FilesListFoldersFirstThenByLowerCasedNameWithoutHiddenOnes) {
  const fs::path root = m_tmp / "proj";
  for (const char* dir : {"src", "b", ".git", "Docs"}) {
    fs::create_directories(root / dir);
  }
  for (const char* file : {"README.md", "Zeta", "alpha", ".env", "\xC3\x84pfel", "apfel2"}) {
    write_file(root / file, "12345");
  }
  // A link to a folder, to show that listing doesn't follow it.
  fs::create_directory_symlink(root / "src", root / "link-to-src");
  const std::string id = ok("projects.create", {{"path", root.string()}})["id"];

  const Value files = ok("projects.files", {{"projectId", id}});
  EXPECT_EQ(files["rootPath"], root.string());
  EXPECT_EQ(files["exists"], true);
  EXPECT_EQ(files["truncated"], false);
  std::vector<std::string> names;
  for (const auto& entry : files["entries"]) {
    names.push_back(entry["name"]);
  }
  // Case is ignored, so Docs stands between b and src, where plain byte order would put it first.
  // The last name begins with a letter outside ASCII, which sorts after z and not beside a.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "Docs", "src", "alpha", "apfel2", "link-to-src",
                                             "README.md", "Zeta", "\xC3\x84pfel"}));
  const Value& dir = files["entries"][0];
  EXPECT_EQ(dir["isDir"], true);
  EXPECT_EQ(dir["size"], nullptr);
  EXPECT_TRUE(dir["modifiedAt"].is_number());
  // Places 3 and 5 are alpha and link-to-src in the order checked above. Each file was written
  // with five bytes; the link counts as no folder and has no size.
  const Value& file = files["entries"][3];
  EXPECT_EQ(file["isDir"], false);
  EXPECT_EQ(file["size"], 5);
  const Value& link = files["entries"][5];
  EXPECT_EQ(link["isDir"], false);
  EXPECT_EQ(link["size"], nullptr);

  // A project whose folder is gone still answers.
  fs::remove_all(root);
  // The row outlives its folder: the answer keeps the root path and says through exists, not
  // through an error, that nothing is there.
  EXPECT_EQ(ok("projects.files", {{"projectId", id}}), Value({{"entries", Value::array()},
                                                              {"exists", false},
                                                              {"rootPath", root.string()},
                                                              {"truncated", false}}));
}

}  // namespace
}  // namespace zavd::rpc
