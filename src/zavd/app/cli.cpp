/*
 * Turns the raw arguments into a Cli to run or a CliExit to print. parse_cli() makes one
 * CommandLine, whose constructor declares the options to CLI11 and binds them to its fields. The
 * calls must then come in order: parse() fills the fields and turns what CLI11 throws into an
 * exit, answer_help() deals with `help`, and read() checks the values and builds the Cli. Where a
 * `serve` value came from, the option or the environment, travels with it in Sourced so that an
 * error can name the variable.
 */
#include "zavd/app/cli.hpp"

#include "protocol/json_value.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/version.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

namespace zavd::app {

namespace {

constexpr const char* k_data_dir_help =
    "Data directory (default: ~/Library/Application Support/ZAV, or $ZAV_DATA_DIR)";

struct UsageError {
  std::string message;
};

// "0" to "65535", digits only.
std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  // from_chars takes no space or sign and stops at the first character that is no digit, hence the
  // test on `end`: "80x" stops early, "70000" parses but is over 65535, and "99999999999" sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Follows an error message, so it starts with a blank line. For `serve` it reads "Usage: zavd
// serve [OPTIONS]"; with an empty `sub`, "Usage: zavd [OPTIONS] [SUBCOMMAND]".
std::string usage_note(const std::string& program, std::string_view sub) {
  std::string usage = program;
  if (!sub.empty()) {
    usage += fmt::format(" {}", sub);
  }
  return fmt::format("\n\nUsage: {} [OPTIONS]{}\n\nFor more information, try '--help'.\n", usage,
                     sub.empty() ? " [SUBCOMMAND]" : "");
}

// An option's value, and where it came from when that was the environment.
struct Sourced {
  std::string text;
  // Empty, or " (from ZAV_WS_PORT)" with its leading space, so a message can put it straight after
  // the option's name.
  std::string origin;
};

// The count decides, not the text: an option given with an empty value still wins over the
// variable, and the caller then refuses it.
std::optional<Sourced> option_or_env(const CLI::Option* opt, const std::string& value,
                                     const zav_core::Environment& env, const char* variable) {
  if (opt->count() > 0) {
    return Sourced{value, ""};
  }
  if (auto from_env = env.get(variable)) {
    return Sourced{*from_env, fmt::format(" (from {})", variable)};
  }
  return std::nullopt;
}

// A formatter that shows the value names and help texts only, without CLI11's
// type annotations.
class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(30); }
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || opt->get_type_name().empty()) {
      return "";
    }
    return " " + opt->get_type_name();
  }
};

// The options and subcommands, bound to the fields that receive their values.
// CLI11 keeps references to the fields, so a CommandLine stays where it was
// made.
class CommandLine {
 public:
  explicit CommandLine(std::string program)
      : m_program(std::move(program)), m_app("ZAV daemon", m_program) {
    m_app.formatter(std::make_shared<Formatter>());
    m_app.set_version_flag("-V,--version", fmt::format("zavd {}", DAEMON_VERSION), "Print version");
    m_app.set_help_flag("-h,--help", "Print help");
    // With no subcommand the daemon serves. The limit of one also makes `help serve` work: once
    // `help` is taken, CLI11 reads `serve` as its argument and not as a second subcommand.
    m_app.require_subcommand(0, 1);
    // Must precede add_subcommand(): CLI11 copies this setting into a subcommand as it is made.
    m_app.fallthrough();  // the global option is accepted after the subcommand too

    m_data_dir_opt =
        m_app.add_option("--data-dir", m_data_dir, k_data_dir_help)->type_name("DATA_DIR");

    m_serve = m_app.add_subcommand("serve", "Run the daemon");
    m_ws_port_opt = m_serve
                        ->add_option("--ws-port", m_ws_port_text,
                                     "WebSocket port on 127.0.0.1 (0 = pick a free port) "
                                     "[env: ZAV_WS_PORT] [default: 0]")
                        ->type_name("WS_PORT");
    m_serve->add_flag("--no-initial-import", m_no_initial_import,
                      "Skip the incremental import that runs at startup");
    m_web_dir_opt = m_serve
                        ->add_option("--web-dir", m_web_dir,
                                     "The built web app (default: the app bundle's "
                                     "Resources/web, else apps/desktop/dist) [env: ZAV_WEB_DIR]")
                        ->type_name("WEB_DIR");

    m_import =
        m_app.add_subcommand("import", "Import from the given sources (all when none) and exit");
    // The words are not checked here. `zavd import foo` parses, and fails in parse_source() once
    // the command runs: status 1, not the 2 of a usage error.
    m_import
        ->add_option("SOURCES", m_sources, "Sources: pi, hermes, claude, codex, varne, antigravity")
        ->type_name("SOURCES...");

    m_doctor = m_app.add_subcommand("doctor", "Print the doctor report as JSON and exit");

    m_help = m_app.add_subcommand("help", "Print this message or the help of the given subcommand");
    m_help->add_option("SUBCOMMAND", m_help_topic, "The subcommand to describe")
        ->type_name("SUBCOMMAND");

    // Runs last, as subcommands() reads the four pointers set above.
    for (auto* sub : subcommands()) {
      sub->set_help_flag("-h,--help", "Print help");
      sub->formatter(m_app.get_formatter());
    }
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads `args` into the fields; the exit for a help or version request and
  // for a usage error.
  std::optional<CliExit> parse(const std::vector<std::string>& args) {
    // CLI11 wants the arguments without the program name, last first.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // For `zavd serve --ws-port 80` this leaves "80", "--ws-port", "serve". An empty `args` gives
    // an empty list, as for a bare `zavd`.
    std::reverse(rest.begin(), rest.end());

    // The help and version exceptions derive from ParseError, so its handler has to stay last;
    // before them it would turn `--help` into a usage error.
    try {
      m_app.parse(rest);
    } catch (const CLI::CallForHelp&) {
      // The exception does not say whose help was asked for; the subcommand that was parsed does.
      const CLI::App* target = &m_app;
      for (auto* sub : subcommands()) {
        if (sub->parsed()) {
          target = sub;
        }
      }
      return CliExit{0, CliExit::Stream::out,
                     target == &m_app ? program_help() : target->help(m_program)};
    } catch (const CLI::CallForAllHelp&) {
      return CliExit{0, CliExit::Stream::out, m_app.help()};
    } catch (const CLI::CallForVersion& v) {
      return CliExit{0, CliExit::Stream::out, std::string(v.what()) + "\n"};
    } catch (const CLI::ParseError& e) {
      std::string_view sub;
      for (auto* s : subcommands()) {
        if (s->parsed()) {
          sub = s->get_name();
        }
      }
      return usage_error(e.what(), sub);
    }
    return std::nullopt;
  }

  // The `help` subcommand's answer; none when another command was given.
  std::optional<CliExit> answer_help() const {
    if (!m_help->parsed()) {
      return std::nullopt;
    }
    if (m_help_topic.empty()) {
      return CliExit{0, CliExit::Stream::out, program_help()};
    }
    for (auto* sub : subcommands()) {
      if (sub->get_name() == m_help_topic) {
        return CliExit{0, CliExit::Stream::out, sub->help(m_program)};
      }
    }
    return usage_error(fmt::format("unrecognized subcommand '{}'", m_help_topic), "help");
  }

  // The parsed command line, or the usage error of a value it refuses.
  std::variant<Cli, CliExit> read(const zav_core::Environment& env) const {
    Cli cli;
    if (m_data_dir_opt->count() > 0) {
      if (m_data_dir.empty()) {
        return usage_error("a value is required for '--data-dir <DATA_DIR>' but none was supplied",
                           "");
      }
      cli.data_dir = m_data_dir;
    }

    // Without a subcommand `command` stays empty and read_serve() is not called, so a bad
    // ZAV_WS_PORT stops `zavd serve` but not a bare `zavd`.
    if (m_serve->parsed()) {
      auto serve = read_serve(env);
      if (auto* exit = std::get_if<CliExit>(&serve)) {
        return std::move(*exit);
      }
      cli.command = std::get<Serve>(serve);
    } else if (m_import->parsed()) {
      cli.command = Import{m_sources};
    } else if (m_doctor->parsed()) {
      cli.command = Doctor{};
    }
    return cli;
  }

 private:
  // A new subcommand must be added here as well, or `help` does not know it, and its own --help
  // and usage errors show the program's text.
  std::array<CLI::App*, 4> subcommands() const { return {m_serve, m_import, m_doctor, m_help}; }

  // Straight from the formatter: App::help() hands over to whichever subcommand
  // was parsed, and after `help` that is the `help` subcommand itself.
  std::string program_help() const {
    return m_app.get_formatter()->make_help(&m_app, m_program, CLI::AppFormatMode::Normal);
  }

  CliExit usage_error(std::string_view message, std::string_view sub) const {
    return CliExit{2, CliExit::Stream::err,
                   fmt::format("error: {}{}", message, usage_note(m_program, sub))};
  }

  std::variant<Serve, CliExit> read_serve(const zav_core::Environment& env) const {
    Serve s;
    s.no_initial_import = m_no_initial_import;
    // The command line wins over the environment, which is read for serve only.
    if (auto port_text = option_or_env(m_ws_port_opt, m_ws_port_text, env, "ZAV_WS_PORT")) {
      auto port = parse_port(port_text->text);
      if (!port) {
        // With ZAV_WS_PORT=abc this says "invalid value 'abc' for '--ws-port <WS_PORT>' (from
        // ZAV_WS_PORT): expected a whole number from 0 to 65535".
        return usage_error(fmt::format("invalid value '{}' for '--ws-port <WS_PORT>'{}: expected "
                                       "a whole number from 0 to 65535",
                                       port_text->text, port_text->origin),
                           "serve");
      }
      s.ws_port = *port;
    }
    if (auto web_text = option_or_env(m_web_dir_opt, m_web_dir, env, "ZAV_WEB_DIR")) {
      if (web_text->text.empty()) {
        return usage_error(fmt::format("a value is required for '--web-dir <WEB_DIR>'{} but none "
                                       "was supplied",
                                       web_text->origin),
                           "serve");
      }
      s.web_dir = web_text->text;
    }
    return s;
  }

  // Must be declared before m_app, which is constructed from it.
  std::string m_program;
  CLI::App m_app;

  std::string m_data_dir;
  CLI::Option* m_data_dir_opt = nullptr;

  CLI::App* m_serve = nullptr;
  // Kept as text so that the option and ZAV_WS_PORT go through the same parse_port() and the same
  // message.
  std::string m_ws_port_text;
  CLI::Option* m_ws_port_opt = nullptr;
  std::string m_web_dir;
  CLI::Option* m_web_dir_opt = nullptr;
  bool m_no_initial_import = false;

  CLI::App* m_import = nullptr;
  std::vector<std::string> m_sources;

  CLI::App* m_doctor = nullptr;

  CLI::App* m_help = nullptr;
  std::string m_help_topic;
};

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const zav_core::Environment& env) {
  const std::string program =
      args.empty() ? "zavd" : std::filesystem::path(args.front()).filename().string();
  CommandLine line(program);
  if (auto exit = line.parse(args)) {
    return *exit;
  }
  // Must come before read(), which has no case for `help`: it would return a Cli without a
  // command, and the daemon would start.
  if (auto exit = line.answer_help()) {
    return *exit;
  }
  return line.read(env);
}

// run_import() converts all its words before it imports, so one unknown word fails the command
// with nothing imported.
zav_core::Result<zav_protocol::types::ImportSource> parse_source(std::string_view word) {
  if (auto source = zav_protocol::types::ImportSource::parse(word)) {
    return *source;
  }
  return zav_core::Error(fmt::format("unknown source {} (pi, hermes, claude, codex, varne)",
                                     zav_protocol::json::debug_quote(zav_core::utf8::lossy(word))));
}

}  // namespace zavd::app
