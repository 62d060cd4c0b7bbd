// Feeds arbitrary bytes to the JSON reader and the JSON-RPC request reader and
// aborts when one of their promises breaks:
// - nothing throws or crashes;
// - a value that parses writes back compactly to a text that parses to an
//   equal value and writes back to the same text again;
// - the reader accepts exactly what nlohmann's strict parser accepts, and
//   both read the same value (apart from our nesting limit, and nlohmann
//   skipping a leading BOM and stopping at a NUL byte);
// - every reading error ends with " at line N column M" for a position inside
//   the text, and too deep a nesting fails as "recursion limit exceeded";
// - a request that reads is a JSON text whose members are the request's;
// - every params record's reader, fed the value (and its `params` member),
//   gives a record or one of the fixed reading-error texts without a
//   position, and a command record it read writes back to an equal one;
// - the records read from text fail only with a position inside the text, and
//   read only texts that parse.

#include "protocol/json_reader.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/params.hpp"
#include "protocol/rpc.hpp"
#include "protocol/spawn.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

namespace json = zav_protocol::json;
namespace params = zav_protocol::params;
namespace rpc = zav_protocol::rpc;

[[noreturn]] void violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %.*s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) {
    violated(what, detail);
  }
}

// Reads a decimal number at `pos`, advancing past it; none without a digit.
bool read_decimal(std::string_view text, size_t& pos, size_t& out) {
  size_t start = pos;
  out = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 19) {
    out = out * 10 + static_cast<size_t>(text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

// The message must end with " at line N column M", and (N, M) must name a
// position in `text`: lines from 1, columns counting bytes up to the line's end.
void check_position(std::string_view text, std::string_view message) {
  constexpr std::string_view k_line = " at line ";
  constexpr std::string_view k_column = " column ";
  size_t at = message.rfind(k_line);
  check(at != std::string_view::npos, "error without position", message);
  size_t pos = at + k_line.size();
  size_t line = 0;
  size_t column = 0;
  check(read_decimal(message, pos, line), "error without line number", message);
  check(message.substr(pos, k_column.size()) == k_column, "error without column", message);
  pos += k_column.size();
  check(read_decimal(message, pos, column), "error without column number", message);
  check(pos == message.size(), "text after the position", message);

  check(line >= 1, "line 0", message);
  size_t line_start = 0;
  for (size_t n = 1; n < line; ++n) {
    size_t newline = text.find('\n', line_start);
    check(newline != std::string_view::npos, "line past the end of the text", message);
    line_start = newline + 1;
  }
  size_t line_end = std::min(text.find('\n', line_start), text.size());
  check(column <= line_end - line_start, "column past the end of the line", message);
}

// Texts nlohmann reads differently on purpose: it skips a leading byte order
// mark and takes a NUL byte for the end of the text.
bool nlohmann_reads_differently(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
}

size_t leading_brackets(std::string_view text) {
  return std::min(text.find_first_not_of('['), text.size());
}

void check_parse(std::string_view text) {
  auto parsed = json::parse(text);
  auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  if (!parsed.ok()) {
    const std::string& message = parsed.error().message();
    check_position(text, message);
    bool too_deep = message.starts_with("recursion limit exceeded");
    if (leading_brackets(text) > json::k_max_depth) {
      check(too_deep, "deep nesting not refused as too deep", message);
    }
    if (!too_deep && !nlohmann_reads_differently(text)) {
      check(theirs.is_discarded(), "refused a text nlohmann accepts", message);
    }
    return;
  }

  const json::Value& value = *parsed;
  check(!theirs.is_discarded(), "accepted a text nlohmann refuses", text);
  check(theirs == value, "read a different value than nlohmann", json::to_compact(theirs));

  std::string written = json::to_compact(value);
  auto reread = json::parse(written);
  check(reread.ok(), "compact text does not parse",
        reread.ok() ? written : reread.error().message());
  check(*reread == value, "compact text parses to another value", written);
  check(json::to_compact(*reread) == written, "compact text changes when written again", written);
}

// The member a request takes from its object or array form, null when absent.
const json::Value& member(const json::Value& request, const char* name, size_t index) {
  static const json::Value k_null;
  if (request.is_object()) {
    auto it = request.find(name);
    return it == request.end() ? k_null : *it;
  }
  return index < request.size() ? request[index] : k_null;
}

void check_request(std::string_view text) {
  auto request = rpc::RpcRequest::read(text);
  auto parsed = json::parse(text);
  if (!request.ok()) {
    check_position(text, request.error().message());
    return;
  }
  // A request is read with the same cursor as `parse`, so its text is JSON.
  check(parsed.ok(), "request read from a text that does not parse",
        parsed.ok() ? std::string_view() : parsed.error().message());
  const json::Value& value = *parsed;
  check(value.is_object() || value.is_array(), "request read from a scalar", text);
  check(member(value, "jsonrpc", 0) == request->jsonrpc, "jsonrpc differs", text);
  check(member(value, "id", 1) == request->id, "id differs", text);
  check(member(value, "method", 2) == request->method, "method differs", text);
  check(member(value, "params", 3) == request->params, "params differ", text);
}

// Whether `message` ends in " at line N column M". A found string may hold
// " at line " anywhere, but a value's error always ends in its expecting text.
bool ends_with_position(std::string_view message) {
  constexpr std::string_view k_line = " at line ";
  size_t at = message.rfind(k_line);
  if (at == std::string_view::npos) {
    return false;
  }
  std::string_view rest = message.substr(at + k_line.size());
  size_t pos = 0;
  size_t number = 0;
  if (!read_decimal(rest, pos, number) || !rest.substr(pos).starts_with(" column ")) {
    return false;
  }
  pos += std::string_view(" column ").size();
  return read_decimal(rest, pos, number) && pos == rest.size();
}

// A reading error of a parsed value: one of the fixed templates, and no
// position since there is no text. A value has no repeated keys to refuse.
void check_value_error(std::string_view message) {
  constexpr std::string_view k_templates[] = {
      "missing field `", "unknown variant `",
      "invalid type: ", "invalid value: ", "invalid length "};
  bool known = std::any_of(std::begin(k_templates), std::end(k_templates),
                           [&](std::string_view start) { return message.starts_with(start); });
  check(known, "params error outside the templates", message);
  check(!ends_with_position(message), "params error with a position", message);
}

template <typename Record>
void check_params_reader(const json::Value& value) {
  auto read = Record::from_value(value);
  if (!read.ok()) {
    check_value_error(read.error().message());
    return;
  }
  if constexpr (std::is_same_v<Record, zav_protocol::types::SpawnSpec>) {
    auto again = Record::from_value(read->to_value());
    check(again.ok() && *again == *read, "command record does not read back",
          json::to_compact(read->to_value()));
  }
}

template <typename... Records>
void check_params_readers(const json::Value& value) {
  (check_params_reader<Records>(value), ...);
}

void check_params(const json::Value& value) {
  using zav_protocol::types::SpawnSpec;
  check_params_readers<
      params::ClientInfo, params::HelloParams, params::ThreadsListParams, params::ThreadIdParams,
      params::TranscriptParams, params::ThreadStartParams, params::ThreadSendParams,
      params::ThreadAnswerParams, params::ThreadCommandParams, params::ThreadTakeoverParams,
      params::AttachmentUploadParams, params::ImportRunParams, params::GroupCreateParams,
      params::GroupUpdateParams, params::GroupIdParams, params::GroupAddParams,
      params::AgentSaveParams, params::AgentIdParams, params::ProjectCreateParams,
      params::ProjectFilesParams, params::DaemonSettings, params::DeviceIdParams,
      params::ScheduleSaveParams, params::ScheduleIdParams, params::ScheduleEnableParams,
      params::SchedulePreviewParams, params::TerminalOpenParams, params::TerminalIdParams,
      params::TerminalWriteParams, params::TerminalResizeParams, params::CommandsListParams,
      params::CommandsRunParams, params::ModelsListParams, params::ServersKillParams,
      params::LocateFileParams, params::LocateFolderParams, SpawnSpec>(value);
}

void check_values_as_params(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    return;
  }
  check_params(*parsed);
  // Request texts in the corpus carry their params one level down.
  if (parsed->is_object()) {
    if (auto it = parsed->find("params"); it != parsed->end()) {
      check_params(*it);
    }
  }
}

template <typename Record>
void check_text_record(std::string_view text) {
  auto read = Record::from_text(text);
  if (!read.ok()) {
    check_position(text, read.error().message());
    return;
  }
  check(json::parse(text).ok(), "text record read from a text that does not parse", text);
}

void check_text_records(std::string_view text) {
  check_text_record<params::RedeemRequest>(text);
  check_text_record<params::TsStatus>(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Far deeper than any input the fuzzer makes: refused at the limit, not by
  // running out of stack.
  std::string deep(2 << 20, '[');
  auto parsed = json::parse(deep);
  check(!parsed.ok() && parsed.error().message().starts_with("recursion limit exceeded"),
        "2 MiB of '[' not refused as too deep", parsed.ok() ? "" : parsed.error().message());
  auto request = rpc::RpcRequest::read(R"({"jsonrpc":"2.0","method":"m","id":)" + deep);
  check(!request.ok() && request.error().message().starts_with("recursion limit exceeded"),
        "a request id of 2 MiB of '[' not refused as too deep",
        request.ok() ? "" : request.error().message());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_parse(text);
    check_request(text);
    check_values_as_params(text);
    check_text_records(text);
  } catch (const std::exception& e) {
    violated("exception thrown", e.what());
  } catch (...) {
    violated("exception thrown", "not a std::exception");
  }
  return 0;
}
