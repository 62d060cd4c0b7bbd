// The organisation, project and attachment methods spoken to over the real
// daemon's Unix socket, as a client meets them.

#include "daemon_fixture.hpp"
#include "platform/spotlight.hpp"
#include "zav_core/encoding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace zavd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zav_test::error_line;
using zav_test::file_mode;
using zav_test::LineClient;
using zav_test::read_file;
using zav_test::request;
using zav_test::write_file;

// Drives the daemon through clients that read one line at a time. Answers and notifications share
// a connection and can come in either order, so answer() sorts them and keeps the rest in notes.
class RpcSocketTest : public zav_test::DaemonTest {
 protected:
  // The answer to request `id`; notifications that arrive first are kept.
  json answer(LineClient& c, int id) {
    while (auto line = c.read_line()) {
      json message = json::parse(*line);
      // The key is looked for first because [] on a JSON object that isn't const would add a null
      // "id" to a notification, which would then no longer equal what the test expects.
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
      notes.push_back(std::move(message));
    }
    // A fatal assertion can't be used in a function that returns a value. The null returned has no
    // "result", so the caller's own check fails next.
    ADD_FAILURE() << "no answer to " << id;
    return nullptr;
  }

  // One request at a time: this returns after the answer has been read, so a later call starts
  // with that answer out of the way.
  json call(LineClient& c, int id, std::string_view method, const json& params) {
    c.send(request(id, method, params));
    return answer(c, id);
  }

  std::vector<json> notes;
};

// The watcher sends nothing until the end. Until then, each line it receives must be a broadcast
// caused by the other client.
TEST_F(RpcSocketTest, GroupChangesReachEveryClientAndRefusedOnesReachNone) {
  auto daemon = start();
  LineClient changer = authenticated();
  LineClient watcher = authenticated();

  const json created = call(changer, 1, "groups.create", {{"name", " Work "}, {"pinned", true}});
  ASSERT_TRUE(created.contains("result")) << created;
  ASSERT_EQ(created["result"].size(), 1u);
  EXPECT_EQ(created["result"][0]["name"], "Work");
  // Answer and notification carry the same whole list, so the expected message can be built from
  // the answer, with its generated id.
  const json expected = {
      {"jsonrpc", "2.0"}, {"method", "groups.changed"}, {"params", created["result"]}};
  // The caller is told too, before or after its answer.
  if (notes.empty()) {
    EXPECT_EQ(json::parse(*changer.read_line()), expected);
  } else {
    EXPECT_EQ(notes, std::vector<json>{expected});
  }
  EXPECT_EQ(json::parse(*watcher.read_line()), expected);

  const std::string id = created["result"][0]["id"];
  const json renamed = call(changer, 2, "groups.update", {{"groupId", id}, {"name", "Home"}});
  // Reading this line also empties the watcher's connection, which the last check of the test
  // depends on.
  EXPECT_EQ(json::parse(*watcher.read_line())["params"], renamed["result"]);

  // Refused changes tell nobody: the watcher's next line answers its own request.
  EXPECT_EQ(call(changer, 3, "groups.delete", {{"groupId", "g-none"}})["error"],
            json({{"code", -32004}, {"message", "no group g-none"}}));
  EXPECT_EQ(call(changer, 4, "groups.create", {{"name", "   "}})["error"],
            json({{"code", -32602}, {"message", "a group needs a name"}}));
  watcher.send(request(5, "groups.list"));
  // A notification from either refused call would have been read here in place of the answer. The
  // result also shows that the list is still as the rename left it.
  EXPECT_EQ(json::parse(*watcher.read_line()),
            json({{"jsonrpc", "2.0"}, {"id", 5}, {"result", renamed["result"]}}));
}

TEST_F(RpcSocketTest, MethodsAnswerTheirErrorsOverTheSocket) {
  auto daemon = start();
  LineClient c = authenticated();
  // The target of "~/file.txt" below, which must be refused as a file and not as something
  // missing.
  write_file(home() / "file.txt", "x");
  const std::string range = "compactAt must be between 50000 and 1000000 tokens";
  const json agent = {{"name", "a"}, {"harness", "pi"}, {"autonomy", 0}};
  struct Case {
    std::string method;
    json params;
    int code;
    std::string message;
  };
  // The two limits tried lie one outside the range on either side, 49999 and 1000001, and both
  // methods word the refusal alike. An unknown group is refused even when there are no threads to
  // add to it. Paths are named in their expanded form, and a line break inside base64 is an error.
  const std::vector<Case> cases = {
      {"threads.get", {{"threadId", "t-none"}}, -32004, "no thread t-none"},
      {"groups.create", {{"name", ""}}, -32602, "a group needs a name"},
      {"groups.update", {{"groupId", "g-x"}, {"pinned", false}}, -32004, "no group g-x"},
      {"groups.add", {{"groupId", "g-x"}, {"threadIds", json::array()}}, -32004, "no group g-x"},
      {"settings.set", {{"compactAt", 49999}}, -32602, range},
      {"agents.save",
       {{"name", "a"}, {"harness", "pi"}, {"autonomy", 0}, {"compactAt", 1000001}},
       -32602,
       range},
      {"agents.save",
       {{"name", "\t"}, {"harness", "pi"}, {"autonomy", 0}},
       -32602,
       "name is required"},
      {"agents.save",
       {{"id", "a-x"}, {"name", "a"}, {"harness", "pi"}, {"autonomy", 0}},
       -32004,
       "no agent a-x"},
      {"agents.delete", {{"agentId", ""}}, -32602, "agentId is required"},
      {"agents.delete", {{"agentId", "a-x"}}, -32004, "no such agent"},
      {"projects.files", {{"projectId", "p-x"}}, -32004, "no project p-x"},
      {"projects.create", {{"path", " "}}, -32602, "path is required"},
      {"projects.create", {{"path", "x/y"}}, -32602, "use an absolute path or ~/…"},
      {"projects.create",
       {{"path", "~/nope"}},
       -32004,
       (home() / "nope").string() + " doesn't exist"},
      {"projects.create",
       {{"path", "~/file.txt"}},
       -32602,
       (home() / "file.txt").string() + " is a file, not a folder"},
      {"attachments.upload", {{"name", "a.txt"}, {"data", "aGk\n="}}, -32602, "data isn't base64"},
      {"attachments.upload", {{"name", "a.txt"}, {"data", ""}}, -32602, "a.txt is empty"},
  };
  int id = 10;
  for (const auto& c_ : cases) {
    c.send(request(id, c_.method, c_.params));
    // The raw line is compared, not a parsed message, so a notification sent ahead of the refusal
    // would fail the test as well.
    EXPECT_EQ(c.read_line(), error_line(std::to_string(id), c_.code, c_.message)) << c_.method;
    ++id;
  }
  // None of them stored anything.
  for (const char* method : {"groups.list", "projects.list"}) {
    c.send(request(id, method));
    EXPECT_EQ(json::parse(*c.read_line())["result"], json::array()) << method;
    ++id;
  }
  // The refused uploads must not even leave the folder behind.
  EXPECT_FALSE(fs::exists(data_dir() / "attachments"));
}

TEST_F(RpcSocketTest, ProjectsAndUploadsOverTheSocket) {
  auto daemon = start();
  LineClient c = authenticated();

  // Expands "~", drops the trailing slash and makes the missing folders, so the stored root is the
  // plain absolute path.
  const json project =
      call(c, 1, "projects.create", {{"path", "~/work/site/"}, {"createFolder", true}});
  ASSERT_TRUE(project.contains("result")) << project;
  EXPECT_EQ(project["result"]["rootPath"], (home() / "work/site").string());
  fs::create_directories(home() / "work/site/src");
  write_file(home() / "work/site/index.html", "<p>");
  write_file(home() / "work/site/.env", "secret");
  const json files = call(c, 2, "projects.files", {{"projectId", project["result"]["id"]}});
  ASSERT_TRUE(files.contains("result")) << files;
  EXPECT_EQ(files["result"]["exists"], true);
  // The hidden .env isn't counted. The folder src comes before index.html although it sorts after
  // it by name.
  ASSERT_EQ(files["result"]["entries"].size(), 2u);
  EXPECT_EQ(files["result"]["entries"][0]["name"], "src");
  // The time can't be known beforehand, so it is copied from the answer; the comparison still
  // fixes the other values and the set of keys.
  EXPECT_EQ(files["result"]["entries"][1],
            json({{"isDir", false},
                  {"modifiedAt", files["result"]["entries"][1]["modifiedAt"]},
                  {"name", "index.html"},
                  {"size", 3}}));

  // Just the last part of the name is kept. With "../" left in, the file would land outside the
  // folder made for this attachment.
  const json uploaded =
      call(c, 3, "attachments.upload",
           {{"name", "../notes.txt"}, {"data", zav_core::encoding::base64_encode("hello")}});
  ASSERT_TRUE(uploaded.contains("result")) << uploaded;
  const json& attachment = uploaded["result"];
  const std::string attachment_id = attachment["id"];
  const fs::path stored = data_dir() / "attachments" / attachment_id / "notes.txt";
  EXPECT_EQ(attachment, json({{"id", attachment_id},
                              {"mime", nullptr},
                              {"name", "notes.txt"},
                              {"path", stored.string()},
                              {"size", 5}}));
  EXPECT_EQ(read_file(stored), "hello");
  // Both the file and its folder are closed to other users of the machine.
  EXPECT_EQ(file_mode(stored), 0600u);
  EXPECT_EQ(file_mode(stored.parent_path()), 0700u);

  // One byte over 20 MiB still fits in a message, and is refused.
  // Spelled out: encoding 20 MiB is slow in sanitised builds. "zzz" is "enp6".
  std::string line =
      R"({"jsonrpc":"2.0","id":4,"method":"attachments.upload","params":{"name":"big.bin","data":")";
  // Each round adds four characters that decode to three bytes: 6,990,507 times 3 is 20,971,521,
  // and 20 MiB is 20,971,520.
  for (int i = 0; i < 6'990'507; ++i) {
    line += "enp6";
  }
  c.send(line + "\"}}\n");
  // The extra byte is lost in rounding, which is why the message gives the same 20 MB twice. The
  // long wait allows for reading a line of about 28 million characters.
  EXPECT_EQ(c.read_line(std::chrono::seconds(60)),
            error_line("4", -32602, "big.bin is 20 MB; attachments can be at most 20 MB"));
}

// Linux has no file index: a program named mdfind on the daemon's PATH stands
// in for it. macOS always asks its own.
TEST_F(RpcSocketTest, LookupsAskTheIndexFirstAndStillGuessWhenItFails) {
  if (!platform::spotlight_from_path()) {
    GTEST_SKIP() << "macOS runs its own index program";
  }
  const fs::path bin = m_tmp / "bin";
  fs::create_directories(bin);
  const fs::path queries = m_tmp / "queries";
  const fs::path answers = m_tmp / "answers";
  // The script notes its first argument in queries, then prints whatever answers holds at that
  // moment. The test can thus change the index's reply by rewriting a file while the daemon runs.
  write_file(bin / "mdfind", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\ncat '{}'\n",
                                         queries.string(), answers.string()));
  fs::permissions(bin / "mdfind", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder goes in front so that this mdfind wins, and the rest stays because the script needs
  // cat. It must be set before start(), as a running process keeps the environment it was given.
  m_extra_env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");

  const fs::path found = m_tmp / "elsewhere/site";
  for (const char* entry : {"index.html", "css"}) {
    // The comma operator makes the folder before the path for the file is formed and written.
    write_file((fs::create_directories(found), found / entry), "");
  }
  fs::create_directories(home() / "Projects/site");
  write_file(home() / "Projects/site/index.html", "");
  // The second path doesn't exist and has to be dropped from the results.
  write_file(answers, found.string() + "\n/nowhere/site\n");
  auto daemon = start();
  LineClient c = authenticated();

  json got = call(c, 1, "attachments.locateFolder",
                  {{"name", " site "}, {"entries", {"index.html", "css"}}});
  // Projects/site is a guess by name but lacks css, so naming both entries leaves the index's
  // folder alone. Paths come back with symlinks resolved, hence canonical().
  EXPECT_EQ(got["result"], json::array({fs::canonical(found).string()}));
  got = call(c, 2, "attachments.locateFolder", {{"name", "site"}});
  // Without entries to compare, the index's folder and the guess under Projects both stay.
  EXPECT_EQ(got["result"].size(), 2u);
  got = call(c, 3, "attachments.locateFolder", {{"name", ".."}});
  EXPECT_EQ(got["result"], json::array());
  // Two lines for three lookups: ".." was answered without asking the index. The name arrives
  // trimmed.
  EXPECT_EQ(read_file(queries),
            "kMDItemFSName == 'site' && kMDItemContentType == 'public.folder'\n"
            "kMDItemFSName == 'site' && kMDItemContentType == 'public.folder'\n");

  const fs::path file = m_tmp / "elsewhere/O'Brien.txt";
  write_file(file, "abc");
  write_file(answers, file.string() + "\n");
  got = call(c, 4, "attachments.locateFile", {{"name", "O'Brien.txt"}, {"size", 3}});
  ASSERT_TRUE(got["result"].is_object()) << got;
  EXPECT_EQ(got["result"]["path"], fs::canonical(file).string());
  // The apostrophe is replaced in the attachment's name, while the path still points to the real
  // file.
  EXPECT_EQ(got["result"]["name"], "O_Brien.txt");
  EXPECT_EQ(got["result"]["size"], 3);
  const std::string id = got["result"]["id"];
  // A located file is linked, not copied, so the attachment holds a symlink to the original.
  EXPECT_EQ(fs::read_symlink(data_dir() / "attachments" / id / "O_Brien.txt"), fs::canonical(file));
  // The quote is escaped, or it would end the string inside the query. A lookup for a file adds no
  // condition on the content type.
  EXPECT_NE(read_file(queries).find("kMDItemFSName == 'O\\'Brien.txt'\n"), std::string::npos);
  got = call(c, 5, "attachments.locateFile", {{"name", "O'Brien.txt"}, {"size", 4}});
  // The file is 3 bytes long, so asking for 4 finds nothing, and that is a null result and not an
  // error.
  EXPECT_EQ(got["result"], nullptr);

  // An index that fails leaves the guesses.
  write_file(bin / "mdfind", "#!/bin/sh\necho /x/site\nexit 2\n");
  got = call(c, 6, "attachments.locateFolder", {{"name", "site"}, {"entries", {"index.html"}}});
  // The path printed before the failing exit is ignored. The folder under elsewhere is gone from
  // the results too, since only the index knew of it.
  EXPECT_EQ(got["result"], json::array({fs::canonical(home() / "Projects/site").string()}));
}

}  // namespace
}  // namespace zavd
