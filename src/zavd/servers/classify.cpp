/*
 * Turns a process with listening sockets into the `DevServer` record that describes it. `classify`
 * joins the process's row with the other tables of one `ScanContext`, all looked up by pid, and
 * derives ports, exposure, start time, memory and terminal. The name and the kind are guesses from
 * the executable path and the command line, made by ordered tests where the first match wins, so
 * moving a test can change the result for processes that fit several.
 */
#include "zavd/servers/classify.hpp"

#include "zav_core/utf8.hpp"

#include <strings.h>

#include <algorithm>
#include <limits>

namespace zavd::servers {

namespace {

namespace utf8 = zav_core::utf8;
using zav_protocol::types::DevServer;
using zav_protocol::types::ServerKind;

// Compared with whole base names, so a program whose name merely contains one of these does not
// match.
constexpr std::string_view k_agent_names[] = {
    "pi", "agy", "zavd", "codex", "claude", "hermes", "gemini", "zav-desktop", "cursor-agent",
};
// Searched for anywhere in the text, which finds an agent started as a script through a runtime,
// where the executable's own name says nothing.
constexpr std::string_view k_agent_markers[] = {
    "/.pi/",
    "/.hermes/",
    "/.claude/",
    "/.codex/",
    "/.gemini/",
    "/.cursor/",
    "@openai/codex",
    "@anthropic-ai/claude-code",
    "@earendil-works/",
};
constexpr std::string_view k_service_names[] = {
    "postgres",
    "postmaster",
    "redis-server",
    "mysqld",
    "mariadbd",
    "mongod",
    "memcached",
    "docker",
    "com.docker.backend",
    "limactl",
    "colima",
    "adb",
    "ollama",
    "qemu-system-aarch64",
    "vpnkit",
    "nginx",
    "httpd",
    "caddy",
    "rabbitmq-server",
    "clickhouse",
    "meilisearch",
    "typesense-server",
    "temporal",
};
constexpr std::string_view k_exposed_hosts[] = {"*", "0.0.0.0", "[::]"};

template <size_t N>
bool one_of(std::string_view word, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), word) != std::end(names);
}

template <size_t N>
bool contains_any(std::string_view text, const std::string_view (&markers)[N]) {
  return std::any_of(std::begin(markers), std::end(markers), [text](std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
  });
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// How a person names a runtime's script: the tool inside node_modules, or
// the file with its folder when the file is an entry point.
std::string script_display(std::string_view script) {
  constexpr std::string_view k_bin = "node_modules/.bin/";
  constexpr std::string_view k_modules = "node_modules/";
  // This test must precede the plain "node_modules/" one, which also matches such paths and would
  // return ".bin". "/app/node_modules/.bin/vite" gives "vite".
  if (const size_t at = script.find(k_bin); at != std::string_view::npos) {
    return std::string(script.substr(at + k_bin.size()));
  }
  if (const size_t at = script.find(k_modules); at != std::string_view::npos) {
    const auto rest = script.substr(at + k_modules.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  const size_t last_slash = script.rfind('/');
  if (last_slash == std::string_view::npos) {
    return std::string(script);
  }
  const auto last = script.substr(last_slash + 1);
  // Entry files share the same few names, so the folder tells them apart: "/app/api/server.js"
  // gives "api/server.js", while "/app/worker.js" gives just "worker.js".
  if (last.starts_with("index.") || last.starts_with("main.") || last.starts_with("server.")) {
    const auto head = script.substr(0, last_slash);
    const size_t previous_slash = head.rfind('/');
    const auto previous =
        previous_slash == std::string_view::npos ? head : head.substr(previous_slash + 1);
    return std::string(previous) + "/" + std::string(last);
  }
  return std::string(last);
}

// The first word from `from` on that reads as a subcommand: no option, no
// path, no assignment, no plain number.
std::optional<std::string_view> subcommand(const std::vector<std::string_view>& words,
                                           size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    const auto word = words[i];
    // In "--port 3000 dev" the option and its number are both passed over and "dev" is returned.
    if (word.starts_with('-') || contains(word, "/") || contains(word, "=") || parse_u32(word)) {
      continue;
    }
    return word;
  }
  return std::nullopt;
}

// A runtime's name: its module, its script with a subcommand, or the
// runtime alone (python of any version as "python").
std::string runtime_name(std::string_view base, const std::vector<std::string_view>& words) {
  std::string label(base);
  // The length test must come first: the view need not end in a null, and the comparison may read
  // six bytes.
  if (base.size() >= 6 && ::strncasecmp(base.data(), "python", 6) == 0) {
    label = "python";
  }
  std::optional<size_t> script;
  for (size_t i = 1; i < words.size() && !script; ++i) {
    const auto word = words[i];
    if (word == "-m") {
      // A module takes the place of a script, and its arguments are left out: "python3 -m
      // http.server 8000" becomes "python -m http.server".
      return i + 1 < words.size() ? label + " -m " + std::string(words[i + 1]) : label;
    }
    // These options take the next word as their value, so it is skipped too. Otherwise "node
    // --import tsx src/index.ts" would be named after "tsx" rather than "src/index.ts".
    if (word == "-r" || word == "--import" || word == "--loader" || word == "--require") {
      ++i;
    } else if (!word.starts_with('-')) {
      script = i;
    }
  }
  if (!script) {
    return label;
  }
  std::string name = script_display(words[*script]);
  // The search starts after the script, so "node node_modules/.bin/vite dev --port 3000" becomes
  // "vite dev".
  if (auto sub = subcommand(words, *script + 1)) {
    name += ' ';
    name += *sub;
  }
  return clip_name(name);
}

}  // namespace

std::string clip_name(std::string_view text) { return utf8::truncate(text, 48); }

bool is_user_path(std::string_view home, std::string_view path) {
  // The home folder itself does not count, and paths under its Library only pass if they match one
  // of the places below. An empty home must be ruled out first, because every path starts with an
  // empty string.
  if (!home.empty() && path.starts_with(home) && path != home &&
      !path.starts_with(std::string(home) + "/Library")) {
    return true;
  }
  return path.starts_with("/tmp/") || path.starts_with("/private/tmp/") ||
         path.starts_with("/Volumes/");
}

bool is_protected(uint32_t pid, std::string_view comm, uint32_t self_pid,
                  const std::vector<uint32_t>& self_ancestors) {
  // Covers pids 0 and 1, this daemon, the processes it descends from, and any other process whose
  // executable is named "zavd".
  return pid < 2 || pid == self_pid ||
         std::find(self_ancestors.begin(), self_ancestors.end(), pid) != self_ancestors.end() ||
         base_name(comm) == "zavd";
}

std::string display_name(const ProcessInfo& process) {
  const std::string_view comm = process.comm;
  const auto cbase = base_name(comm);
  // An application bundle is named by its executable. A runtime inside a bundle goes on to the
  // command line, since its script says more than its own name.
  if (contains(comm, ".app/Contents/") && !is_runtime(cbase)) {
    return clip_name(cbase);
  }
  const auto words = utf8::words(process.args);
  if (words.empty()) {
    return std::string(cbase);
  }
  const auto w0 = words[0];
  // Decides whether the first word names a program or the line is a title the process wrote.
  // "myapp: worker" has no slash, its first word ends in a colon that the executable path lacks,
  // and it has only two words, so it is shown whole. More than three words are taken as a real
  // command line.
  const bool program = contains(w0, "/") || is_runtime(w0) || comm.ends_with(w0) ||
                       one_of(w0, k_agent_names) || words.size() > 3;
  if (!program) {
    // A process that rewrote its own command line ("myapp: worker").
    return clip_name(utf8::trim(process.args));
  }
  const auto base = base_name(w0);
  if (is_runtime(base)) {
    return runtime_name(base, words);
  }
  std::string name(base);
  if (auto sub = subcommand(words, 1)) {
    name += ' ';
    name += *sub;
  }
  return clip_name(name);
}

// The kind follows from the order of the tests: agent, runtime, agent folder, system or bundled
// application, known service, then signs of development. Whatever matches none of them is a
// service.
ServerKind server_kind(const ProcessInfo& process, const std::optional<std::string>& cwd,
                       std::string_view home) {
  const std::string_view comm = process.comm;
  const auto cbase = base_name(comm);
  const auto words = utf8::words(process.args);
  const auto a0base = words.empty() ? std::string_view() : base_name(words[0]);
  const auto rest = skip_fields(process.args, 1);
  // The first word is left out of `rest`, so its folder does not count here, only its base name. A
  // runtime installed in an agent's folder but running some other script therefore reaches the
  // next test and is a dev server.
  if (one_of(cbase, k_agent_names) || one_of(a0base, k_agent_names) ||
      contains_any(rest, k_agent_markers)) {
    return ServerKind::agent;
  }
  if (is_runtime(cbase)) {
    return ServerKind::dev;
  }
  if (contains_any(comm, k_agent_markers)) {
    return ServerKind::agent;
  }
  // This comes before the service names, so "/usr/sbin/httpd" is an app although "httpd" is in
  // that list.
  if (comm.starts_with("/System/") || comm.starts_with("/usr/libexec/") ||
      comm.starts_with("/usr/sbin/") || comm.starts_with("/sbin/") ||
      contains(comm, ".app/Contents/")) {
    return ServerKind::app;
  }
  if (one_of(cbase, k_service_names) || one_of(a0base, k_service_names) ||
      cbase.starts_with("com.docker")) {
    return ServerKind::service;
  }
  // Build output folders mark a dev server by themselves; any other program needs a working
  // directory among the user's own files.
  if (contains(comm, "/target/debug/") || contains(comm, "/target/release/") ||
      contains(comm, "node_modules/") || (cwd && is_user_path(home, *cwd))) {
    return ServerKind::dev;
  }
  return ServerKind::service;
}

std::optional<DevServer> classify(const ScanContext& context, uint32_t pid,
                                  const std::vector<Endpoint>& endpoints) {
  const auto found = context.table.find(pid);
  if (found == context.table.end()) {
    return std::nullopt;
  }
  const ProcessInfo& process = found->second;
  DevServer server;
  server.pid = pid;
  server.ppid = process.ppid;
  server.command = process.args;
  for (const auto& endpoint : endpoints) {
    server.ports.push_back(endpoint.port);
    // One wildcard endpoint is enough to mark the whole server as exposed.
    server.exposed = server.exposed || one_of(endpoint.host, k_exposed_hosts);
  }
  // Sorting has to come first: `unique` drops only neighbouring duplicates, such as one port bound
  // on both IPv4 and IPv6, and the binary search below needs ordered ports.
  std::sort(server.ports.begin(), server.ports.end());
  server.ports.erase(std::unique(server.ports.begin(), server.ports.end()), server.ports.end());
  if (auto connections = context.established.find(pid); connections != context.established.end()) {
    // Counts connections, not distinct ports: with port 3000 listening, established entries 3000,
    // 3000 and 51000 give 2.
    server.connections = static_cast<uint32_t>(
        std::count_if(connections->second.begin(), connections->second.end(), [&](uint16_t port) {
          return std::binary_search(server.ports.begin(), server.ports.end(), port);
        }));
  }
  if (auto folder = context.folders.find(pid); folder != context.folders.end()) {
    server.cwd = folder->second;
  }
  // elapsed is at most what an int64 of seconds holds (see parse_etime);
  // the product and the difference saturate rather than wrap.
  int64_t age_ms = 0;
  // An elapsed time of 90 seconds becomes 90000 ms, which is taken from the scan's clock to give
  // the start time.
  if (__builtin_mul_overflow(static_cast<int64_t>(process.elapsed), int64_t{1000}, &age_ms) ||
      __builtin_sub_overflow(context.now_ms, age_ms, &server.started_at)) {
    server.started_at = std::numeric_limits<int64_t>::min();
  }
  // Scales the resident size by 1024, so 2048 becomes 2097152; a product too large for the field
  // becomes its maximum.
  if (__builtin_mul_overflow(process.rss, uint64_t{1024}, &server.memory)) {
    server.memory = std::numeric_limits<uint64_t>::max();
  }

  // Stops at the first ancestor that has a terminal, in the order `ancestors` returns them.
  for (const uint32_t ancestor : ancestors(pid, context.table)) {
    if (auto terminal = context.terminals.find(ancestor); terminal != context.terminals.end()) {
      server.terminal_id = terminal->second;
      break;
    }
  }
  // The process's own entry is only a fallback, so a process that has a terminal itself but runs
  // under another one is filed under the ancestor's.
  if (!server.terminal_id) {
    if (auto terminal = context.terminals.find(pid); terminal != context.terminals.end()) {
      server.terminal_id = terminal->second;
    }
  }
  server.name = display_name(process);
  // The daemon is the agents' host, whatever its file is called or wherever
  // it was started: never one of the owner's dev servers.
  server.kind = pid == context.self_pid ? ServerKind(ServerKind::agent)
                                        : server_kind(process, server.cwd, context.home);
  // Independent of the kind: an ancestor of the daemon is protected even when it is classed as an
  // app or a dev server.
  server.is_protected = is_protected(pid, process.comm, context.self_pid, context.self_ancestors);
  return server;
}

}  // namespace zavd::servers
