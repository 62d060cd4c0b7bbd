#pragma once
// Harness programs as child processes: starting one with piped standard
// streams in a process group of its own on the widened search path, reading
// its output one JSON message per line, writing JSON lines to it, keeping
// the tail of its standard error, and stopping it.
//
// A `CliChild` belongs to the one runner task that started it. Its output is
// read by a task of its own into a short queue of parsed messages, so a
// runner that stops waiting for output (a command arrived first) loses
// nothing: a half-read line stays in that task's buffer. Its standard error
// is read by another task into a buffer of the last 4,096 bytes, shared
// under a mutex. Its exit is watched through a descriptor (no thread per
// child). Dropping a `CliChild` whose process was not reaped kills the
// process group and reaps it, so no harness outlives its runner.

#include "protocol/json_value.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/process/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zavd::drivers {

// Past this a line is dropped as it streams, without being held.
inline constexpr size_t k_max_line_bytes = size_t{64} << 20;
// The standard-error bytes kept.
inline constexpr size_t k_stderr_keep = 4096;
// How long an exit's text waits for the standard-error task to reach the end
// of the stream after the child was reaped: a grandchild may hold it open.
inline constexpr auto k_stderr_end_wait = std::chrono::seconds(1);

// The child's output as parsed JSON messages, filled by the reading task.
class OutputLines;
// The last bytes of the child's standard error.
struct StderrBuffer;
// The child's exit, watched from the event loop.
class ExitWatch;

struct CliChild {
  explicit CliChild(process::ChildProcess process);
  CliChild(CliChild&&) noexcept;
  CliChild& operator=(CliChild&&) noexcept;
  ~CliChild();

  process::ChildProcess child;
  // The child's standard input; absent once closed.
  std::unique_ptr<boost::asio::posix::stream_descriptor> stdin_pipe;
  std::shared_ptr<OutputLines> output;
  std::optional<pid_t> pid;  // also its process group
  std::shared_ptr<StderrBuffer> stderr_buffer;
  std::shared_ptr<ExitWatch> exit;
};

// The frame around a child already started: its standard input as a pipe
// for `write_json_line`, and the output and standard-error reading tasks on
// `executor`, each for the streams that are piped, and its exit watch.
CliChild attach_child(const boost::asio::any_io_executor& executor, process::ChildProcess process);

// Starts `program` (looked up with `find_program` in `environment`) with
// `args` in `cwd`, all three streams piped, in a new process group, with
// `environment`'s variables, PATH set to the search path and then `env`
// applied in order (a later entry wins). Starts
// the output and standard-error reading tasks on `executor`. Fails with
// "{program} is not installed" when it is not found, and with the system's
// error under "spawn {program}" when it cannot be started.
zav_core::Result<CliChild> spawn_cli(const boost::asio::any_io_executor& executor,
                                     const zav_core::Environment& environment,
                                     std::string_view program, const std::vector<std::string>& args,
                                     const std::string& cwd,
                                     const std::vector<std::pair<std::string, std::string>>& env);

// The next JSON message of the child's output; none once the output has
// ended. Lines that are blank or not JSON are skipped.
boost::asio::awaitable<std::optional<zav_protocol::json::Value>> next_json_line(OutputLines& lines);

// Writes `value` as one compact JSON line to the child's standard input.
// Fails with "stdin closed" once it was closed, or with the write's error.
boost::asio::awaitable<zav_core::Status> write_json_line(CliChild& child,
                                                         const zav_protocol::json::Value& value);

// True once the child was reaped within `limit`, and also when waiting for
// it fails, as a failed wait will not succeed later either.
boost::asio::awaitable<bool> reaped_within(CliChild& child,
                                           std::chrono::steady_clock::duration limit);

// Closes the child's standard input, waits up to 3 seconds for it to exit,
// then kills its process group and waits for it. Never fails.
boost::asio::awaitable<void> stop_child(CliChild& child);

// The last three non-blank lines of the child's standard error joined with
// " | ", cut to 400 characters.
std::string stderr_tail(const CliChild& child);

// The standard-error bytes kept (the last `k_stderr_keep`, as written) once
// the standard-error task has reached the end of the stream, or once `limit`
// has passed.
boost::asio::awaitable<std::string> stderr_bytes(CliChild& child,
                                                 std::chrono::steady_clock::duration limit);

// The text of an unexpected exit once the child was reaped: `format` (such
// as "pi exited ({}): {}") filled with the exit code, or "signal" when a
// signal ended it or its status is unknown, and the standard-error tail.
// The child's last words may still be in the pipe when it is reaped, so this
// first waits for the standard-error task to reach the end of the stream, at
// most `k_stderr_end_wait`.
boost::asio::awaitable<std::string> exit_text(CliChild& child, std::string format);

namespace testing {
// Holds each standard-error read of children started afterwards for `delay`
// before it is kept, as a slow reader on a loaded machine would.
void set_stderr_read_delay(std::chrono::milliseconds delay);
}  // namespace testing

// One wait step of a runner serving one child.
namespace input {
struct Command {
  DriverCommand command;
};
struct CommandsClosed {};
struct Message {
  zav_protocol::json::Value value;
};
struct OutputEnded {};
}  // namespace input
using Input =
    std::variant<input::Command, input::CommandsClosed, input::Message, input::OutputEnded>;

// Which of the two sources `next_input` looks at first when both have
// something: either at random, so neither starves, or the commands, for a
// runner whose commands only stop what the output is doing.
enum class InputOrder : uint8_t { fair, commands_first };

// The next command or output message, whichever comes first, the sources
// looked at in `order`. While `stopping`, commands are left alone.
boost::asio::awaitable<Input> next_input(CommandReceiver& commands, OutputLines& lines,
                                         bool stopping, InputOrder order = InputOrder::fair);

}  // namespace zavd::drivers
