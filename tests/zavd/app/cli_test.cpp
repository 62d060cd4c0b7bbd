/*
 * Checks how a command line becomes a command or an early exit, first by calling the parser
 * directly and then by running the built program. The parser tests go through two helpers: one
 * returns the raw result, a command or an exit with its text, status and stream, and the other
 * insists on a command. Environment variables are passed in as a map, so each case states the ones
 * it relies on. The program tests add what the parser alone can't show: exit statuses, what
 * reaches each output stream, and whether the data directory gets made.
 */
#include "zavd/app/cli.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zavd::app {
namespace {

using Env = std::map<std::string, std::string>;

// Puts a program path in front of the arguments, as the parser expects a whole argv, so the cases
// list only what a user would type after the program's name.
std::variant<Cli, CliExit> parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "/usr/local/bin/zavd");
  return parse_cli(args, zav_core::MapEnvironment(env));
}

// For cases that must give a command. An exit is recorded as a failure with its status and text,
// and a default Cli is returned, so the comparisons after it still run instead of std::get
// throwing.
Cli parsed(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(std::move(args), env);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->text;
    return {};
  }
  return std::get<Cli>(r);
}

TEST(CliTest, ParsesEachSubcommandAndTheGlobalOptionOnEitherSide) {
  EXPECT_EQ(parsed({}).command, std::nullopt);
  EXPECT_EQ(parsed({"serve"}).command, Command(Serve{}));
  // The second field is true when --no-initial-import is given; the case below, without the
  // option, expects false and an empty web directory.
  EXPECT_EQ(
      parsed({"serve", "--ws-port", "6000", "--no-initial-import", "--web-dir", "/w"}).command,
      Command(Serve{6000, true, "/w"}));
  // 65535 is the highest port a 16-bit number holds, and the value is joined with an equals sign
  // here. 70000 is refused among the usage errors below.
  EXPECT_EQ(parsed({"serve", "--ws-port=65535"}).command, Command(Serve{65535, false, {}}));
  EXPECT_EQ(parsed({"import"}).command, Command(Import{}));
  // The parser keeps order, repeats and unknown names as they are. A bad source is only reported
  // when the import runs, with status 1 instead of 2.
  EXPECT_EQ(parsed({"import", "pi", "pi", "Bogus"}).command,
            Command(Import{{"pi", "pi", "Bogus"}}));
  EXPECT_EQ(parsed({"doctor"}).command, Command(Doctor{}));

  // The data directory may stand before or after the subcommand, even between its options, and
  // stays empty when not given, so the caller can tell that apart from a chosen one.
  EXPECT_EQ(parsed({"--data-dir", "/tmp/d", "doctor"}).data_dir, "/tmp/d");
  EXPECT_EQ(parsed({"doctor", "--data-dir", "/tmp/d"}).data_dir, "/tmp/d");
  EXPECT_EQ(parsed({"serve", "--data-dir=/tmp/d", "--ws-port", "1"}).data_dir, "/tmp/d");
  EXPECT_EQ(parsed({"doctor"}).data_dir, std::nullopt);
}

TEST(CliTest, EnvironmentFallbacksApplyToServeOnly) {
  Env env{{"ZAV_WS_PORT", "5000"}, {"ZAV_WEB_DIR", "/web"}};
  EXPECT_EQ(parsed({"serve"}, env).command, Command(Serve{5000, false, "/web"}));
  // Each value falls back by itself: the option wins for the port, while the web directory still
  // comes from the environment.
  EXPECT_EQ(parsed({"serve", "--ws-port", "6000"}, env).command,
            Command(Serve{6000, false, "/web"}));
  // Without a subcommand the defaults are fixed, whatever the environment holds.
  EXPECT_EQ(parsed({}, {{"ZAV_WS_PORT", "abc"}, {"ZAV_WEB_DIR", ""}}).command, std::nullopt);
  // Only serve reads the port variable, so a bad value there must not stop doctor.
  EXPECT_EQ(parsed({"doctor"}, {{"ZAV_WS_PORT", "abc"}}).command, Command(Doctor{}));
}

TEST(CliTest, UsageErrorsExitWithStatusTwo) {
  // Each case pairs the arguments with the environment. A variable that is set but empty is an
  // error for serve, not the same as an unset one, and so is an empty value given to an option.
  const std::vector<std::pair<std::vector<std::string>, Env>> cases = {
      {{"bogus"}, {}},
      {{"serve", "--ws-port", "70000"}, {}},
      {{"serve", "--ws-port", "abc"}, {}},
      {{"serve", "--ws-port", "-1"}, {}},
      {{"serve", "--ws-port", ""}, {}},
      {{"serve", "--ws-port"}, {}},
      {{"serve"}, {{"ZAV_WS_PORT", "abc"}}},
      {{"serve"}, {{"ZAV_WS_PORT", ""}}},
      {{"serve"}, {{"ZAV_WEB_DIR", ""}}},
      {{"serve", "--web-dir", ""}, {}},
      {{"--data-dir", "", "doctor"}, {}},
      {{"--data-dir"}, {}},
      {{"serve", "--bogus"}, {}},
      {{"doctor", "extra"}, {}},
      {{"serve", "doctor"}, {}},
      {{"help", "bogus"}, {}},
  };
  for (const auto& [args, env] : cases) {
    auto r = parse(args, env);
    auto* exit = std::get_if<CliExit>(&r);
    // The arguments joined into one string, so that a failure in the loop says which case it was.
    std::string shown;
    for (const auto& a : args) {
      shown += a + " ";
    }
    // Must be fatal, as the lines below read through the pointer.
    ASSERT_NE(exit, nullptr) << shown;
    EXPECT_EQ(exit->status, 2) << shown;
    EXPECT_EQ(exit->stream, CliExit::Stream::err) << shown;
    EXPECT_NE(exit->text.find("error: "), std::string::npos) << shown << exit->text;
  }
}

TEST(CliTest, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"-h"},
                                             {"help"},
                                             {"serve", "--help"},
                                             {"help", "serve"},
                                             {"-V"},
                                             {"--version"}}) {
    auto r = parse(args);
    auto* exit = std::get_if<CliExit>(&r);
    ASSERT_NE(exit, nullptr) << args.front();
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->stream, CliExit::Stream::out);
  }
  // std::get throws when the parser gave a command instead, which fails the test as well.
  EXPECT_EQ(std::get<CliExit>(parse({"-V"})).text, "zavd 0.1.0\n");

  const std::string top = std::get<CliExit>(parse({"--help"})).text;
  for (const char* expected :
       {"ZAV daemon", "Run the daemon", "Import from the given sources (all when none) and exit",
        "Print the doctor report as JSON and exit", "--data-dir DATA_DIR",
        "Data directory (default: ~/Library/Application Support/ZAV, or $ZAV_DATA_DIR)"}) {
    EXPECT_NE(top.find(expected), std::string::npos) << expected << "\n" << top;
  }
  // `help` without a name is the program's help, not the help of `help`.
  EXPECT_EQ(std::get<CliExit>(parse({"help"})).text, top);
  // A global option before the word changes nothing in the help text.
  EXPECT_EQ(std::get<CliExit>(parse({"--data-dir", "/tmp/d", "help"})).text, top);
  const std::string serve = std::get<CliExit>(parse({"serve", "--help"})).text;
  for (const char* expected :
       {"--ws-port WS_PORT", "WebSocket port on 127.0.0.1 (0 = pick a free port)", "ZAV_WS_PORT",
        "--no-initial-import", "Skip the incremental import that runs at startup",
        "--web-dir WEB_DIR", "ZAV_WEB_DIR",
        "The built web app (default: the app bundle's Resources/web, else apps/desktop/dist)"}) {
    EXPECT_NE(serve.find(expected), std::string::npos) << expected << "\n" << serve;
  }
  // Both ways of asking for a subcommand's help must give the same text, byte for byte.
  EXPECT_EQ(std::get<CliExit>(parse({"help", "serve"})).text, serve);
}

TEST(ParseSourceTest, MatchesExactWordsAndQuotesTheUnknownOne) {
  for (const char* word : {"pi", "hermes", "claude", "codex", "varne", "antigravity"}) {
    EXPECT_OK(parse_source(word));
  }
  // Case matters: "pi" is a source, "Pi" is not.
  EXPECT_EQ(parse_source("Pi").error().message(),
            "unknown source \"Pi\" (pi, hermes, claude, codex, varne)");
  // The quote, the backslash and the line feed are escaped in the message, so an odd name can't
  // break out of its quotes or split the line.
  EXPECT_EQ(parse_source("a\"b\\c\n").error().message(),
            "unknown source \"a\\\"b\\\\c\\n\" (pi, hermes, claude, codex, varne)");
}

// The program itself, as a user runs it.
class ZavdProgramTest : public ::testing::Test {
 protected:
  zav_test::TempDir m_tmp;
  // Only names the path and doesn't create it, so if the directory exists after a run, the program
  // made it. GoogleTest builds a new fixture for each test, so no test sees another's directory.
  std::string data_dir() const { return (m_tmp / "data").string(); }
};

TEST_F(ZavdProgramTest, UsageErrorsTouchNothing) {
  using zav_test::run_program;
  // The last case names the data directory through the environment, the others through the option,
  // so both ways are covered.
  const std::vector<
      std::pair<std::vector<std::string>, std::map<std::string, std::optional<std::string>>>>
      cases = {
          {{"--data-dir", data_dir(), "serve", "--ws-port", "70000"}, {}},
          {{"--data-dir", data_dir(), "serve", "--ws-port", "abc"}, {}},
          {{"--data-dir", data_dir(), "serve"}, {{"ZAV_WS_PORT", "abc"}}},
          {{"--data-dir", data_dir(), "serve"}, {{"ZAV_WEB_DIR", ""}}},
          {{"bogus"}, {{"ZAV_DATA_DIR", data_dir()}}},
      };
  for (const auto& [args, env] : cases) {
    auto r = run_program(ZAVD_PROGRAM, args, env);
    EXPECT_EQ(r.status, 2) << args.back() << r.err;
    EXPECT_NE(r.err.find("error: "), std::string::npos);
    EXPECT_EQ(r.out, "");
    // The cases share one directory, so it must be checked after each run; a run that created it
    // would make the later checks fail too.
    EXPECT_FALSE(std::filesystem::exists(data_dir())) << args.back();
  }
}

TEST_F(ZavdProgramTest, PrintsVersionAndHelp) {
  auto version = zav_test::run_program(ZAVD_PROGRAM, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zavd 0.1.0\n");
  auto help = zav_test::run_program(ZAVD_PROGRAM, {"serve", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--no-initial-import"), std::string::npos);
  auto top = zav_test::run_program(ZAVD_PROGRAM, {"--help"});
  auto help_word = zav_test::run_program(ZAVD_PROGRAM, {"help"});
  EXPECT_EQ(help_word.status, top.status);
  EXPECT_EQ(help_word.out, top.out);
  EXPECT_EQ(help_word.err, "");
}

TEST_F(ZavdProgramTest, UnknownImportSourceFailsAfterOpeningTheDataDirectory) {
  // The first source is valid and the second is not. The command line itself is well formed, so
  // this is a failure at run time: status 1, "Error:" with a capital, and the data directory
  // already there.
  auto r = zav_test::run_program(ZAVD_PROGRAM, {"--data-dir", data_dir(), "import", "codex", "Pi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown source \"Pi\" (pi, hermes, claude, codex, varne)\n");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
}

TEST_F(ZavdProgramTest, DataDirectoryThatCannotBeMadeEndsWithTheDebugForm) {
  // An ordinary file stands where the directory should be, so creating it has to fail.
  zav_test::write_file(m_tmp / "file", "x");
  const std::string bad = (m_tmp / "file").string();
  auto r = zav_test::run_program(ZAVD_PROGRAM, {"doctor", "--data-dir", bad});
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 tests for a prefix. The text of the cause after it is left open, and a
  // mismatch prints the whole output.
  EXPECT_EQ(r.err.rfind("Error: create " + bad + "\n\nCaused by:\n    ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace zavd::app
