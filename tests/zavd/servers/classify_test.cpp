/*
 * Feeds hand-written lsof field output and process command lines to the server scanner's functions
 * and checks the results. The lsof half turns text into maps keyed by pid: listening endpoints,
 * local ports of established connections, and working folders. The classification half first
 * checks naming, kind and path rules on bare ProcessInfo values, then runs classify on a
 * ScanContext holding such maps beside a process table. The fixture fills that context before each
 * test, and the ancestor chain has to be computed after the table it walks. Tests then add or
 * replace processes and compare the resulting DevServer.
 */
#include "zavd/servers/classify.hpp"

#include "zavd/servers/lsof.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zavd::servers {
namespace {

using zav_protocol::types::DevServer;
using zav_protocol::types::ServerKind;

// The host ends at the last colon, so the colons inside "[::1]" stay with the host and its
// brackets are kept. A leading plus and port 0 both read as numbers.
TEST(LsofTest, Endpoints) {
  EXPECT_EQ(parse_endpoint("[::1]:8080"), (Endpoint{"[::1]", 8080}));
  EXPECT_EQ(parse_endpoint("*:3000"), (Endpoint{"*", 3000}));
  EXPECT_EQ(parse_endpoint("127.0.0.1:+80"), (Endpoint{"127.0.0.1", 80}));
  EXPECT_EQ(parse_endpoint(":0"), (Endpoint{"", 0}));
  // The port must read to its end and fit 16 bits: 65536 is one too many, and "8o" must fail as a
  // whole instead of yielding 8.
  for (const char* bad : {"*:*", "localhost", "host:65536", "host:", "host:-1", "host:8o"}) {
    EXPECT_EQ(parse_endpoint(bad), std::nullopt) << bad;
  }
}

TEST(LsofTest, SocketsFromFieldOutput) {
  // As Debian's lsof prints it: no "f" lines, TQR/TQS lines between; one
  // process on two loopback addresses and an established pair, another
  // whose pid does not read.
  const std::string output =
      "p4242\n"
      "n127.0.0.1:3000\n"
      "TST=LISTEN\n"
      "TQR=0\n"
      "TQS=0\n"
      "n[::1]:3000\n"
      "TST=LISTEN\r\n"
      "n127.0.0.1:3000\n"
      "TST=LISTEN\n"
      "n127.0.0.1:3000->127.0.0.1:51000\n"
      "TST=ESTABLISHED\n"
      "n127.0.0.1:3000->127.0.0.1:51001\n"
      "TST=ESTABLISHED\n"
      "n127.0.0.1:3000->127.0.0.1:51002\n"
      "TST=ESTABLISHED\n"
      "n127.0.0.1:50999->10.0.0.1:443\n"
      "TST=ESTABLISHED\n"
      // A name is used once: the second ST= line has none.
      "TST=LISTEN\n"
      // A listening name with an arrow, an established one without.
      "n1.2.3.4:5->6.7.8.9:10\n"
      "TST=LISTEN\n"
      "n*:7000\n"
      "TST=ESTABLISHED\n"
      "n*:9000\n"
      "f12\n"
      "TST=LISTEN\n"
      "n*:9001\n"
      "TST=CLOSE_WAIT\n"
      "TST=LISTEN\n"
      "n*:9002\n"
      "TQR=0\n"
      "xST=LISTEN\n"
      "TST=LISTEN\n"
      "\n"
      "pjunk\n"
      "n*:8000\n"
      "TST=LISTEN\n"
      "p17\n"
      "TST=LISTEN\n"
      "n0.0.0.0:5432\n"
      "TST=LISTEN\n";
  const Sockets sockets = parse_sockets(output);
  EXPECT_EQ(sockets.listeners, (std::map<uint32_t, std::vector<Endpoint>>{
                                   {0, {{"*", 8000}}},
                                   {17, {{"0.0.0.0", 5432}}},
                                   {4242, {{"127.0.0.1", 3000}, {"[::1]", 3000}, {"*", 9002}}},
                               }));
  // One entry per connection, duplicates kept, since classify counts them later: three peers on
  // 3000 give 3000 three times. The port is the one left of the arrow, so the outgoing connection
  // gives 50999 and not 443.
  EXPECT_EQ(sockets.established,
            (std::map<uint32_t, std::vector<uint16_t>>{{4242, {3000, 3000, 3000, 50999}}}));
}

TEST(LsofTest, FoldersFromFieldOutput) {
  const std::string output =
      "n/ignored/before/any/pid\n"
      "p10\n"
      "fcwd\n"
      "n/Users/me/app\n"
      "p11\n"
      "n/first\n"
      "n/later wins\n"
      "pbad\n"
      "n/dropped\n";
  // Unlike parse_sockets, an unreadable pid drops its lines here. It must also end the previous
  // process, or "/dropped" would replace the folder of pid 11. The "fcwd" line is not required, as
  // pid 11 shows.
  EXPECT_EQ(parse_folders(output),
            (std::map<uint32_t, std::string>{{10, "/Users/me/app"}, {11, "/later wins"}}));
}

TEST(ClassifyTest, NamesAndKinds) {
  // Each row checks the name and the kind separately, because they come from different inputs: the
  // name from the process alone, the kind also from folder and home. Rows that differ in one input
  // show what decides. "hugo server" is dev in /Users/me/site or /tmp/x, but a service in
  // /Users/me itself or below its Library. In names, a flag's numeric value is passed over
  // ("--port 80 serve" gives "myapp serve"), yet a plain word after a flag is taken ("-proto tcp"
  // gives "docker-proxy tcp").
  const struct {
    const char* comm;
    const char* args;
    const char* cwd;  // nullptr: unknown
    const char* name;
    ServerKind kind;
  } cases[] = {
      {"/usr/local/bin/node", "node /Users/me/app/node_modules/.bin/vite --port 5173", nullptr,
       "vite", ServerKind::dev},
      {"/usr/local/bin/node", "node /Users/me/app/node_modules/next/dist/bin/next dev", nullptr,
       "next dev", ServerKind::dev},
      {"/usr/local/bin/node", "node /srv/api/src/server.js --port 8080", nullptr, "src/server.js",
       ServerKind::dev},
      {"/usr/local/bin/node", "node --require ts-node/register -r x ./index.ts", nullptr,
       "./index.ts", ServerKind::dev},
      {"/usr/local/bin/node", "node --inspect", nullptr, "node", ServerKind::dev},
      {"python3", "python3 -m http.server 8000", nullptr, "python -m http.server", ServerKind::dev},
      {"/usr/bin/python3.11", "/usr/bin/python3.11 -m", nullptr, "python", ServerKind::dev},
      {"/usr/bin/Python", "Python", nullptr, "python", ServerKind::dev},
      {"/usr/local/bin/redis-server", "/usr/local/bin/redis-server *:6379", nullptr,
       "redis-server *:6379", ServerKind::service},
      {"/opt/homebrew/opt/postgresql@16/bin/postgres",
       "/opt/homebrew/opt/postgresql@16/bin/postgres -D /opt/homebrew/var/postgresql@16", nullptr,
       "postgres", ServerKind::service},
      {"/Applications/Figma.app/Contents/MacOS/Figma",
       "/Applications/Figma.app/Contents/MacOS/Figma --type=renderer", nullptr, "Figma",
       ServerKind::app},
      {"/Applications/Tool.app/Contents/Resources/node", "node /x/server.js", nullptr,
       "x/server.js", ServerKind::dev},
      {"/usr/local/bin/node", "node /Users/me/.claude/local/cli.js", nullptr, "cli.js",
       ServerKind::agent},
      {"/usr/local/bin/myapp", "myapp: worker", nullptr, "myapp: worker", ServerKind::service},
      {"/usr/local/bin/myapp", "  myapp:  worker  ", "/Users/me/w", "myapp:  worker",
       ServerKind::dev},
      {"/usr/local/bin/myapp", "myapp --port 80 serve extra", nullptr, "myapp serve",
       ServerKind::service},
      {"/usr/local/bin/myapp", "myapp -v 8080 a=b ./x", nullptr, "myapp", ServerKind::service},
      {"/usr/local/bin/app", "app", nullptr, "app", ServerKind::service},
      {"/usr/local/bin/zavd", "", nullptr, "zavd", ServerKind::agent},
      {"/usr/local/bin/zavd", "zavd serve", nullptr, "zavd serve", ServerKind::agent},
      {"/opt/x/bin/codex-app", "codex app-server", nullptr, "codex app-server", ServerKind::agent},
      {"/usr/sbin/sshd", "sshd: /usr/sbin/sshd -D", nullptr, "sshd: /usr/sbin/sshd -D",
       ServerKind::app},
      {"/System/Library/CoreServices/ControlCenter", "ControlCenter", nullptr, "ControlCenter",
       ServerKind::app},
      {"/usr/bin/docker-proxy", "/usr/bin/docker-proxy -proto tcp", nullptr, "docker-proxy tcp",
       ServerKind::service},
      {"/usr/local/bin/com.docker.backend", "com.docker.backend", nullptr, "com.docker.backend",
       ServerKind::service},
      {"/x/com.docker.vpnkit", "com.docker.vpnkit", nullptr, "com.docker.vpnkit",
       ServerKind::service},
      {"/Users/me/proj/target/debug/api", "/Users/me/proj/target/debug/api", nullptr, "api",
       ServerKind::dev},
      {"/srv/node_modules/esbuild/bin/esbuild", "esbuild --serve", nullptr, "esbuild",
       ServerKind::dev},
      {"/usr/local/bin/hugo", "hugo server", "/Users/me/site", "hugo server", ServerKind::dev},
      {"/usr/local/bin/hugo", "hugo server", "/Users/me/Library/x", "hugo server",
       ServerKind::service},
      {"/usr/local/bin/hugo", "hugo server", "/Users/me", "hugo server", ServerKind::service},
      {"/usr/local/bin/hugo", "hugo server", "/tmp/x", "hugo server", ServerKind::dev},
      {"/usr/local/bin/deno", "deno run --watch main.ts", nullptr, "run main.ts", ServerKind::dev},
      {"/usr/local/bin/bun", "bun run dev", nullptr, "run dev", ServerKind::dev},
      {"/usr/local/bin/bun", "bun /a/b/main.ts", nullptr, "b/main.ts", ServerKind::dev},
      {"/usr/local/bin/node", "node /index.js", nullptr, "/index.js", ServerKind::dev},
      {"/usr/local/bin/node", "node node_modules/vite", nullptr, "vite", ServerKind::dev},
  };
  for (const auto& c : cases) {
    const ProcessInfo process{c.comm, c.args};
    // An unknown folder is passed as no value, not as an empty path.
    const auto cwd = c.cwd ? std::optional<std::string>(c.cwd) : std::nullopt;
    EXPECT_EQ(display_name(process), c.name) << c.args;
    // The same home serves all rows, so a folder below /Users/me counts as the owner's work.
    EXPECT_EQ(server_kind(process, cwd, "/Users/me"), c.kind) << c.args;
  }
}

TEST(ClassifyTest, NamesAreClippedAt48Characters) {
  const std::string long_word(60, 'a');
  // 47 letters and the ellipsis make 48 characters, though 50 bytes in UTF-8.
  const std::string clipped = long_word.substr(0, 47) + "\u2026";
  EXPECT_EQ(display_name(ProcessInfo{"/x/" + long_word, long_word + " serve"}),
            clipped);  // program and subcommand
  EXPECT_EQ(display_name(ProcessInfo{"/x/y", long_word + ": a"}), clipped);  // whole line
  // The limit is inclusive: exactly 48 characters pass unchanged.
  EXPECT_EQ(clip_name(std::string(48, 'b')), std::string(48, 'b'));
  // A runtime's -m name and a bare comm are not clipped.
  EXPECT_EQ(display_name(ProcessInfo{"python3", "python3 -m " + long_word}),
            "python -m " + long_word);
  EXPECT_EQ(display_name(ProcessInfo{"/x/" + long_word, ""}), long_word);
}

TEST(ClassifyTest, UserPaths) {
  EXPECT_TRUE(is_user_path("/Users/me", "/Users/me/code"));
  // Byte prefixes, not folders.
  EXPECT_TRUE(is_user_path("/Users/me", "/Users/meg"));
  EXPECT_FALSE(is_user_path("/Users/me", "/Users/me"));
  EXPECT_FALSE(is_user_path("/Users/me", "/Users/me/Library/App"));
  // The Library exclusion is a byte prefix as well, so a sibling folder that merely starts with
  // that word is excluded too.
  EXPECT_FALSE(is_user_path("/Users/me", "/Users/me/Libraryx"));
  EXPECT_TRUE(is_user_path("", "/tmp/x"));
  EXPECT_TRUE(is_user_path("/Users/me", "/private/tmp/x"));
  EXPECT_TRUE(is_user_path("", "/Volumes/disk"));
  // The temporary folder itself does not count, only what lies below it, as /tmp/x above.
  EXPECT_FALSE(is_user_path("", "/tmp"));
  EXPECT_FALSE(is_user_path("", "/srv/app"));
}

// The daemon (pid 50, started by the desktop app 40) and servers around it:
// a server in a shell inside terminal "t-1", a command terminal that runs its
// server directly, a server that ended before ps ran.
class ClassifyContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add(40, 1, "/Applications/ZAV.app/Contents/MacOS/zav-desktop", "zav-desktop", 0, 100);
    add(50, 40, "/Applications/ZAV.app/Contents/Resources/zavd", "zavd serve", 10, 200);
    add(60, 1, "/bin/zsh", "-zsh", 0, 0);
    add(61, 60, "/usr/local/bin/node", "node /w/node_modules/.bin/vite", 90061, 3);
    add(70, 1, "/usr/local/bin/python3", "python3 -m http.server", 5, 1);
    add(80, 1, "/usr/local/bin/mytool", "mytool serve", 0, 0);
    // Pid 61 has an entry of its own and a parent, 60, with another, so the tests can tell which
    // one wins.
    m_context.terminals = {{60, "t-1"}, {70, "t-2"}, {61, "t-own"}};
    m_context.established = {{61, {5173, 5173, 40000}}};
    m_context.folders = {{61, "/w"}};
    m_context.home = "/Users/me";
    m_context.now_ms = 1'000'000'000;
    m_context.self_pid = 50;
    // This is a snapshot of the chain above pid 50, which holds its parent 40. It has to follow
    // the add calls, and processes a test adds later do not change it.
    m_context.self_ancestors = ancestors(50, m_context.table);
  }

  void add(uint32_t pid, uint32_t ppid, std::string comm, std::string args, uint64_t elapsed,
           uint64_t rss) {
    // Assignment replaces an existing entry, which lets a test give pid 50 another program. Note
    // that ppid comes second in add but last in ProcessInfo.
    m_context.table[pid] = ProcessInfo{std::move(comm), std::move(args), elapsed, rss, ppid};
  }

  ScanContext m_context;
};

TEST_F(ClassifyContextTest, FillsEveryField) {
  // Two loopback addresses on one port must give a single entry in ports.
  const auto vite = classify(m_context, 61, {{"127.0.0.1", 5173}, {"[::1]", 5173}});
  ASSERT_TRUE(vite);
  DevServer expected;
  expected.pid = 61;
  expected.ppid = 60;
  expected.name = "vite";
  expected.command = "node /w/node_modules/.bin/vite";
  expected.cwd = "/w";
  expected.ports = {5173};
  expected.exposed = false;
  expected.kind = ServerKind::dev;
  // Only established ports that the server also listens on count: the two on 5173 do, 40000 does
  // not.
  expected.connections = 2;
  // Elapsed time is in seconds and now_ms in milliseconds: 90061 s, a day, an hour, a minute and a
  // second, gives 909,939,000.
  expected.started_at = 1'000'000'000 - 90061 * 1000;
  // The table holds memory in KiB and the result is in bytes, so 3 becomes 3072.
  expected.memory = 3 * 1024;
  // The terminal of its shell wins over its own entry.
  expected.terminal_id = "t-1";
  expected.is_protected = false;
  EXPECT_EQ(*vite, expected);

  // Ports come back sorted whatever the order of the endpoints. None of pid 61's established ports
  // is 80 or 3000, so its connections drop to 0.
  const auto exposed = classify(m_context, 61, {{"192.168.1.5", 3000}, {"[::]", 80}});
  EXPECT_EQ(exposed->ports, (std::vector<uint16_t>{80, 3000}));
  EXPECT_TRUE(exposed->exposed);
  EXPECT_EQ(exposed->connections, 0u);
  for (const char* host : {"*", "0.0.0.0", "[::]"}) {
    EXPECT_TRUE(classify(m_context, 70, {{host, 1}})->exposed) << host;
  }
  // Exposure means a wildcard host in one of the three spellings above. A specific LAN address
  // does not count, nor does "::" without brackets.
  EXPECT_FALSE(classify(m_context, 70, {{"192.168.1.5", 1}, {"::", 2}})->exposed);

  // A command terminal's own program carries its id.
  EXPECT_EQ(classify(m_context, 70, {{"*", 8000}})->terminal_id, "t-2");
  // Neither pid 80 nor its parent has a terminal entry.
  EXPECT_EQ(classify(m_context, 80, {{"*", 9}})->terminal_id, std::nullopt);
  // A pid missing from the process table gives no server at all, rather than one with blank
  // fields.
  EXPECT_EQ(classify(m_context, 99, {{"*", 9}}), std::nullopt);
}

TEST_F(ClassifyContextTest, TheDaemonAndWhatStartedItAreProtected) {
  const auto daemon = classify(m_context, 50, {{"127.0.0.1", 4000}});
  EXPECT_TRUE(daemon->is_protected);
  EXPECT_EQ(daemon->kind, ServerKind::agent);
  // Pid 40 is protected through self_ancestors, as the parent of the daemon.
  EXPECT_TRUE(classify(m_context, 40, {{"127.0.0.1", 4001}})->is_protected);
  EXPECT_FALSE(classify(m_context, 70, {{"127.0.0.1", 8000}})->is_protected);

  // Another zavd, and pid 1, are protected too; the chain reaches them not.
  add(90, 1, "/home/other/zavd", "zavd serve", 0, 0);
  add(1, 0, "/sbin/launchd", "/sbin/launchd", 0, 0);
  EXPECT_TRUE(classify(m_context, 90, {{"*", 1}})->is_protected);
  EXPECT_TRUE(classify(m_context, 1, {{"*", 1}})->is_protected);
}

TEST_F(ClassifyContextTest, TheDaemonIsAnAgentWhateverItsNameAndFolder) {
  // A daemon not named zavd (a test program, a renamed build), started in a
  // folder where the owner keeps work: by its file and folder alone it would
  // be a dev server.
  const struct {
    const char* comm;
    const char* cwd;
  } cases[] = {
      {"/Users/me/zav/build/bin/zavd_tests", "/Users/me/zav/build/tests/zavd"},
      {"/tmp/ci/build/bin/zavd_tests", "/tmp/ci/build/tests/zavd"},
      {"/Users/me/target/debug/zavd-dev", "/srv"},
      {"/usr/local/bin/node", "/srv"},
  };
  for (const auto& c : cases) {
    // The parent stays 40, so the ancestor chain computed in SetUp still holds after the
    // replacement.
    add(50, 40, c.comm, c.comm, 10, 200);
    // Pid 51 is a twin with the same file, parent and folder. Only its pid differs from self_pid,
    // so its dev result proves that the daemon's agent kind comes from the pid.
    add(51, 40, c.comm, c.comm, 10, 200);
    m_context.folders = {{50, c.cwd}, {51, c.cwd}};
    EXPECT_EQ(classify(m_context, 50, {{"127.0.0.1", 4000}})->kind, ServerKind::agent) << c.comm;
    EXPECT_EQ(classify(m_context, 51, {{"127.0.0.1", 4001}})->kind, ServerKind::dev) << c.comm;
  }
}

// An elapsed time of 0 subtracts nothing, so the start equals now_ms.
TEST_F(ClassifyContextTest, UnreadableAgeStartsNow) {
  add(71, 1, "/usr/local/bin/python3", "python3 -m http.server", 0, 0);
  EXPECT_EQ(classify(m_context, 71, {{"*", 1}})->started_at, m_context.now_ms);
}

}  // namespace
}  // namespace zavd::servers
