/*
 * Finds harness programs in a process table by the words of their command lines and relates them
 * through parent links. `is_harness_process` is the shared filter, and `ancestors` then tells
 * whether a match runs below given pids or below the daemon. Both searches have a form over a
 * given table and an overload that takes a snapshot, hands it on, and returns a plain fallback
 * when the snapshot fails. Matching is by plain substring, so the text searched for has to be
 * specific.
 */
#include "zavd/servers/harness_processes.hpp"

#include "zav_core/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

namespace zavd::servers {

namespace {

namespace utf8 = zav_core::utf8;
using zav_protocol::live::SessionHolder;

constexpr std::string_view k_harness_names[] = {
    "pi", "agy", "codex", "claude", "hermes", "gemini", "cursor-agent",
};
// Shorter needles would match unrelated command lines.
constexpr size_t k_min_needle = 8;
constexpr std::string_view k_bundle_marker = ".app/Contents/MacOS/";

bool is_harness_name(std::string_view name) {
  return std::find(std::begin(k_harness_names), std::end(k_harness_names), name) !=
         std::end(k_harness_names);
}

bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The application bundle a process runs in, from its nearest ancestor whose
// executable sits inside one.
std::optional<std::string> app_of(uint32_t pid, const ProcessTable& table) {
  // The chain runs from the nearest ancestor outwards and leaves out `pid` itself, so a harness's
  // own bundle is not reported here.
  for (const uint32_t ancestor : ancestors(pid, table)) {
    const auto found = table.find(ancestor);
    // A chain can end in a parent that has no row of its own.
    if (found == table.end()) {
      continue;
    }
    const std::string_view comm = found->second.comm;
    if (const size_t at = comm.find(k_bundle_marker); at != std::string_view::npos) {
      // The text before the marker ends in the bundle's name without ".app":
      // "/Applications/Term.app/Contents/MacOS/Term" gives "Term".
      return std::string(base_name(comm.substr(0, at)));
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_harness_process(const ProcessInfo& process) {
  const auto words = utf8::words(process.args);
  if (words.empty()) {
    return false;
  }
  const auto first = base_name(words[0]);
  if (is_harness_name(first)) {
    return true;
  }
  // Just the second word is tried: "node /opt/bin/codex resume" matches, while "node --inspect
  // /opt/bin/codex" does not.
  return is_runtime(first) && words.size() > 1 && is_harness_name(base_name(words[1]));
}

std::string ellipsize(std::string_view command_line) {
  auto words = utf8::words(command_line);
  // "/usr/bin/node /opt/bin/codex resume" becomes "codex resume"; a lone "node" stays, so the text
  // is not left empty.
  if (words.size() >= 2 && is_runtime(base_name(words[0]))) {
    words.erase(words.begin());
  }
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += i == 0 ? base_name(words[i]) : words[i];
  }
  return utf8::truncate(text, 120);
}

std::vector<uint32_t> harness_descendants(const ProcessTable& table,
                                          const std::vector<uint32_t>& pids,
                                          std::string_view text) {
  std::vector<uint32_t> result = pids;
  for (const auto& [pid, process] : table) {
    // The cheap tests come first, so parent chains are walked just for harness processes that
    // carry the text.
    if (contains(result, pid) || !is_harness_process(process) ||
        process.args.find(text) == std::string::npos) {
      continue;
    }
    const auto chain = ancestors(pid, table);
    // Comparing with `pids` is enough to reach grandchildren, since the chain holds indirect
    // parents too.
    if (std::any_of(chain.begin(), chain.end(), [&](uint32_t id) { return contains(pids, id); })) {
      result.push_back(pid);
    }
  }
  return result;
}

std::vector<uint32_t> harness_descendants(const std::vector<uint32_t>& pids, std::string_view text,
                                          const Tools& tools) {
  auto table = process_table(tools);
  if (!table.ok()) {
    return pids;
  }
  return harness_descendants(*table, pids, text);
}

std::vector<SessionHolder> foreign_harness_processes(const ProcessTable& table,
                                                     const zav_protocol::types::SessionRef& session,
                                                     uint32_t self_pid) {
  std::vector<std::string_view> needles;
  if (session.session_id.size() >= k_min_needle) {
    needles.push_back(session.session_id);
  }
  if (session.path && session.path->size() >= k_min_needle) {
    needles.push_back(*session.path);
  }
  if (needles.empty()) {
    return {};
  }
  // An ordered set gives the result its order by pid and makes the parent lookup below cheap.
  std::set<uint32_t> matched;
  for (const auto& [pid, process] : table) {
    if (pid == self_pid || !is_harness_process(process)) {
      continue;
    }
    const std::string& args = process.args;
    const bool holds = std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
      return args.find(needle) != std::string::npos;
    });
    // The daemon's own drivers run below it and are never someone else's.
    if (holds && !contains(ancestors(pid, table), self_pid)) {
      matched.insert(pid);
    }
  }
  std::vector<SessionHolder> holders;
  for (const uint32_t pid : matched) {
    const ProcessInfo& process = table.at(pid);
    // A launcher and the program it starts can both carry the id: with 500 and its child 501
    // matched, 501 is dropped and 500 stands for both.
    if (matched.contains(process.ppid)) {
      continue;
    }
    holders.push_back(SessionHolder{pid, app_of(pid, table), ellipsize(process.args)});
  }
  return holders;
}

std::vector<SessionHolder> foreign_harness_processes(const zav_protocol::types::SessionRef& session,
                                                     const Tools& tools) {
  auto table = process_table(tools);
  if (!table.ok()) {
    return {};
  }
  return foreign_harness_processes(*table, session, static_cast<uint32_t>(::getpid()));
}

}  // namespace zavd::servers
