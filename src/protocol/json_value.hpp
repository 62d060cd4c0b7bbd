#pragma once
// The JSON value type of the program and the words used to describe values in
// reading errors.
//
// `Value` is nlohmann::json: objects are ordered maps keyed by byte order, so
// every value the daemon builds comes out with sorted keys, and a repeated key
// keeps its last value. Numbers keep their kind: non-negative integers are
// unsigned 64-bit, negative ones signed 64-bit, everything else a double.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zav_protocol::json {

using Value = nlohmann::json;

// How a reading error names what it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// A text in double quotes, as reading errors show strings: quotes,
// backslashes, \n, \r, \t and \0 escaped, characters that would be invisible
// (controls, odd spaces, format characters) as \u{hex}, and bytes that are
// not UTF-8 as \xhh.
std::string debug_quote(std::string_view text);

// A double in its shortest round-trip form, always with a decimal point or an
// exponent ("1.0", "0.1", "1e20"); null for NaN and infinities.
std::string format_double(double value);

}  // namespace zav_protocol::json
