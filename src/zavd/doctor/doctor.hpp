#pragma once
// The doctor report: which harness programs the daemon can find and which
// versions they report, the owner's shell, and what each importer sees of its
// source. The `doctor` method and the `doctor` command both build it here.

#include "protocol/results.hpp"
#include "protocol/types.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavd::doctor {

namespace net = boost::asio;
using zav_protocol::types::DoctorReport;
using zav_protocol::types::Harness;
using zav_protocol::types::HarnessProbe;

// How long a program gets to answer "--version".
inline constexpr std::chrono::milliseconds k_probe_limit{5000};
// Versions are cut to this many characters.
inline constexpr size_t k_version_chars = 120;

// Probes the program of every harness in the harness table (pi, hermes,
// claude, codex, gemini, cursor-agent, agy) at once on the blocking pool,
// then the shell, then reads the six sources' status in
// one store call. A missing, failing or hanging program costs only its own
// row; a failed blocking task or store read fails the report.
net::awaitable<zav_core::Result<DoctorReport>> report(std::shared_ptr<state::AppState> state);

// One harness program, blocking: looked up on the widened search path, then
// run with "--version" and the daemon's environment, folder and standard
// input, and killed when `limit` passes. A program that cannot be started or
// does not finish in time is installed without a version. Never fails.
HarnessProbe probe(const zav_core::Environment& env, std::string_view program, Harness harness,
                   std::chrono::milliseconds limit = k_probe_limit);

// The shell row: SHELL in `env` (or "/bin/zsh" when unset or not UTF-8),
// installed when that file exists; the shell is never run.
HarnessProbe probe_shell(const zav_core::Environment& env);

// The version in a program's "--version" output: from standard output, or
// from standard error when standard output is empty, the first line that is
// not blank, trimmed and cut to 120 characters (invalid UTF-8 replaced).
std::optional<std::string> version_line(std::string_view out, std::string_view err);

}  // namespace zavd::doctor
