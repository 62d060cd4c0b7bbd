#include "zavd/app/cli.hpp"

#include "protocol/json_value.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/version.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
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
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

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
  std::string origin;
};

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

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args,
                                     const zav_core::Environment& env) {
  const std::string program =
      args.empty() ? "zavd" : std::filesystem::path(args.front()).filename().string();

  CLI::App app("ZAV daemon", program);
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("-V,--version", fmt::format("zavd {}", DAEMON_VERSION), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.fallthrough();  // the global option is accepted after the subcommand too

  std::string data_dir;
  auto* data_dir_opt =
      app.add_option("--data-dir", data_dir, k_data_dir_help)->type_name("DATA_DIR");

  auto* serve = app.add_subcommand("serve", "Run the daemon");
  std::string ws_port_text;
  std::string web_dir;
  bool no_initial_import = false;
  auto* ws_port_opt = serve
                          ->add_option("--ws-port", ws_port_text,
                                       "WebSocket port on 127.0.0.1 (0 = pick a free port) "
                                       "[env: ZAV_WS_PORT] [default: 0]")
                          ->type_name("WS_PORT");
  serve->add_flag("--no-initial-import", no_initial_import,
                  "Skip the incremental import that runs at startup");
  auto* web_dir_opt = serve
                          ->add_option("--web-dir", web_dir,
                                       "The built web app (default: the app bundle's "
                                       "Resources/web, else apps/desktop/dist) [env: ZAV_WEB_DIR]")
                          ->type_name("WEB_DIR");

  auto* import =
      app.add_subcommand("import", "Import from the given sources (all when none) and exit");
  std::vector<std::string> sources;
  import->add_option("SOURCES", sources, "Sources: pi, hermes, claude, codex, varne, antigravity")
      ->type_name("SOURCES...");

  auto* doctor = app.add_subcommand("doctor", "Print the doctor report as JSON and exit");

  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::string help_topic;
  help->add_option("SUBCOMMAND", help_topic, "The subcommand to describe")->type_name("SUBCOMMAND");

  for (auto* sub : {serve, import, doctor, help}) {
    sub->set_help_flag("-h,--help", "Print help");
    sub->formatter(app.get_formatter());
  }

  // CLI11 wants the arguments without the program name, last first.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());

  // Straight from the formatter: App::help() hands over to whichever subcommand
  // was parsed, and after `help` that is the `help` subcommand itself.
  auto program_help = [&] {
    return app.get_formatter()->make_help(&app, program, CLI::AppFormatMode::Normal);
  };

  auto usage_error = [&](std::string_view message, std::string_view sub) {
    return CliExit{2, CliExit::Stream::err,
                   fmt::format("error: {}{}", message, usage_note(program, sub))};
  };

  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* target = &app;
    for (auto* sub : {serve, import, doctor, help}) {
      if (sub->parsed()) {
        target = sub;
      }
    }
    return CliExit{0, CliExit::Stream::out,
                   target == &app ? program_help() : target->help(program)};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, CliExit::Stream::out, app.help()};
  } catch (const CLI::CallForVersion& v) {
    return CliExit{0, CliExit::Stream::out, std::string(v.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    std::string_view sub;
    for (auto* s : {serve, import, doctor, help}) {
      if (s->parsed()) {
        sub = s->get_name();
      }
    }
    return usage_error(e.what(), sub);
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      return CliExit{0, CliExit::Stream::out, program_help()};
    }
    for (auto* sub : {serve, import, doctor, help}) {
      if (sub->get_name() == help_topic) {
        return CliExit{0, CliExit::Stream::out, sub->help(program)};
      }
    }
    return usage_error(fmt::format("unrecognized subcommand '{}'", help_topic), "help");
  }

  Cli cli;
  if (data_dir_opt->count() > 0) {
    if (data_dir.empty()) {
      return usage_error("a value is required for '--data-dir <DATA_DIR>' but none was supplied",
                         "");
    }
    cli.data_dir = data_dir;
  }

  if (serve->parsed()) {
    Serve s;
    s.no_initial_import = no_initial_import;
    // The command line wins over the environment, which is read for serve only.
    if (auto port_text = option_or_env(ws_port_opt, ws_port_text, env, "ZAV_WS_PORT")) {
      auto port = parse_port(port_text->text);
      if (!port) {
        return usage_error(fmt::format("invalid value '{}' for '--ws-port <WS_PORT>'{}: expected "
                                       "a whole number from 0 to 65535",
                                       port_text->text, port_text->origin),
                           "serve");
      }
      s.ws_port = *port;
    }
    if (auto web_text = option_or_env(web_dir_opt, web_dir, env, "ZAV_WEB_DIR")) {
      if (web_text->text.empty()) {
        return usage_error(fmt::format("a value is required for '--web-dir <WEB_DIR>'{} but none "
                                       "was supplied",
                                       web_text->origin),
                           "serve");
      }
      s.web_dir = web_text->text;
    }
    cli.command = s;
  } else if (import->parsed()) {
    cli.command = Import{sources};
  } else if (doctor->parsed()) {
    cli.command = Doctor{};
  }
  return cli;
}

zav_core::Result<zav_protocol::types::ImportSource> parse_source(std::string_view word) {
  if (auto source = zav_protocol::types::ImportSource::parse(word)) {
    return *source;
  }
  return zav_core::Error(fmt::format("unknown source {} (pi, hermes, claude, codex, varne)",
                                     zav_protocol::json::debug_quote(zav_core::utf8::lossy(word))));
}

}  // namespace zavd::app
