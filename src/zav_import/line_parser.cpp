#include "zav_import/line_parser.hpp"

#include "protocol/json_reader.hpp"
#include "zav_import/util.hpp"

#include <simdjson.h>

#include <cstring>
#include <utility>
#include <vector>

namespace zav_import::util {

namespace od = simdjson::ondemand;

namespace {

od::value& as_value(void* value) { return *static_cast<od::value*>(value); }

template <typename Object>
bool walk(Object& object, void* ctx, JsonField::Thunk thunk, JsonField (*make)(od::value*)) {
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) {
      return false;
    }
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
      return false;
    }
    od::value value = field.value();
    JsonField wrapped = make(&value);
    if (!thunk(ctx, key, wrapped)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- JsonField ----

bool JsonField::kind(Kind& out) {
  od::json_type type;
  if (as_value(m_value).type().get(type) != simdjson::SUCCESS) {
    return false;
  }
  switch (type) {
    case od::json_type::array:
      out = Kind::array;
      return true;
    case od::json_type::object:
      out = Kind::object;
      return true;
    case od::json_type::number:
      out = Kind::number;
      return true;
    case od::json_type::string:
      out = Kind::string;
      return true;
    case od::json_type::boolean:
      out = Kind::boolean;
      return true;
    case od::json_type::null:
      out = Kind::null;
      return true;
  }
  return false;
}

bool JsonField::get_string(std::string_view& out) {
  return as_value(m_value).get_string().get(out) == simdjson::SUCCESS;
}

bool JsonField::get_text(std::optional<std::string_view>& out) {
  Kind found{};
  if (!kind(found)) {
    return false;
  }
  if (found != Kind::string) {
    return true;
  }
  std::string_view text;
  if (!get_string(text)) {
    return false;
  }
  out = text;
  return true;
}

bool JsonField::get_bool(bool& out) {
  return as_value(m_value).get_bool().get(out) == simdjson::SUCCESS;
}

bool JsonField::get_u64(uint64_t& out) {
  return as_value(m_value).get_uint64().get(out) == simdjson::SUCCESS;
}

bool JsonField::get_raw(std::string_view& out) {
  od::value& value = as_value(m_value);
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) {
    return false;
  }
  if (type == od::json_type::object) {
    od::object object;
    return value.get_object().get(object) == simdjson::SUCCESS &&
           object.raw_json().get(out) == simdjson::SUCCESS;
  }
  if (type == od::json_type::array) {
    od::array array;
    return value.get_array().get(array) == simdjson::SUCCESS &&
           array.raw_json().get(out) == simdjson::SUCCESS;
  }
  // A scalar token runs up to the next structural character, so it may
  // carry white space; reading it as its kind checks it is well formed.
  const std::string_view token = value.raw_json_token();
  out = trim_ascii(token);
  switch (type) {
    case od::json_type::string: {
      std::string_view ignored;
      return value.get_string().get(ignored) == simdjson::SUCCESS;
    }
    case od::json_type::number: {
      double ignored = 0;
      // simdjson refuses an exponent of 19 digits or more, which is still
      // JSON ("1e-99999999999999999999" is 0): our reader has the last word,
      // on the whole token, since what trimming drops ("\v") is no JSON.
      return value.get_double().get(ignored) == simdjson::SUCCESS ||
             zav_protocol::json::parse(token).ok();
    }
    case od::json_type::boolean: {
      bool ignored = false;
      return value.get_bool().get(ignored) == simdjson::SUCCESS;
    }
    default: {
      bool is_null = false;
      return value.is_null().get(is_null) == simdjson::SUCCESS && is_null;
    }
  }
}

bool JsonField::members_impl(void* ctx, Thunk thunk) {
  od::object object;
  if (as_value(m_value).get_object().get(object) != simdjson::SUCCESS) {
    return false;
  }
  return walk(object, ctx, thunk, [](od::value* value) { return JsonField(value); });
}

// ---- LineParser ----

struct LineParser::Impl {
  od::parser parser;
  std::vector<char> padded;
};

namespace {

// A thread keeps at most this many parsers' buffers (codex reads a line and
// its payload with two at once), and none grown by a line longer than
// `k_kept_line`: simdjson's buffers take several times the longest line.
constexpr size_t k_kept_parsers = 2;
constexpr size_t k_kept_line = 64 * 1024;

}  // namespace

std::vector<std::unique_ptr<LineParser::Impl>>& LineParser::spare_buffers() {
  thread_local std::vector<std::unique_ptr<LineParser::Impl>> spare;
  return spare;
}

std::unique_ptr<LineParser::Impl> LineParser::take_buffers() {
  auto& spare = spare_buffers();
  if (spare.empty()) {
    return std::make_unique<Impl>();
  }
  std::unique_ptr<Impl> impl = std::move(spare.back());
  spare.pop_back();
  return impl;
}

void LineParser::leave_buffers(std::unique_ptr<Impl> impl) {
  auto& spare = spare_buffers();
  if (impl && impl->padded.size() <= k_kept_line + simdjson::SIMDJSON_PADDING &&
      spare.size() < k_kept_parsers) {
    spare.push_back(std::move(impl));
  }
}

LineParser::LineParser() : m_impl(take_buffers()) {}

LineParser::~LineParser() { leave_buffers(std::move(m_impl)); }

bool LineParser::read_object_impl(std::string_view line, void* ctx, JsonField::Thunk thunk) {
  // simdjson reads up to SIMDJSON_PADDING bytes past the text.
  auto& padded = m_impl->padded;
  if (padded.size() < line.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(padded.data(), line.data(), line.size());
  std::memset(padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (m_impl->parser.iterate(padded.data(), line.size(), padded.size()).get(doc) !=
      simdjson::SUCCESS) {
    return false;
  }
  od::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) {
    return false;
  }
  if (!walk(object, ctx, thunk, [](od::value* value) { return JsonField(value); })) {
    return false;
  }
  // Anything after the object's closing brace makes the line no object.
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

}  // namespace zav_import::util
