/*
 * Converts a terminal command between its record and a JSON value, reading through a field table
 * and writing key by key.
 */
#include "protocol/spawn.hpp"

#include "protocol/params_reader.hpp"

namespace zav_protocol::types {

namespace {

using params::field;

// from_value knows the fields through this table alone, so a key added to to_value needs an entry
// here too.
constexpr auto k_spawn_record = params::record<SpawnSpec>(
    "SpawnSpec", field<&SpawnSpec::program>("program"), field<&SpawnSpec::args>("args"),
    field<&SpawnSpec::cwd>("cwd").with_array_slot(), field<&SpawnSpec::env>("env"),
    field<&SpawnSpec::display>("display"));

}  // namespace

json::Value SpawnSpec::to_value() const {
  // Pairs stay arrays instead of becoming object keys, so order and repeated names survive: A=1
  // then A=2 gives `[["A","1"],["A","2"]]`.
  json::Value pairs = json::Value::array();
  for (const auto& [name, value] : env) {
    pairs.push_back(json::Value::array({name, value}));
  }
  json::Value out = json::Value::object();
  out["program"] = program;
  out["args"] = args;
  out["cwd"] = cwd ? json::Value(*cwd) : json::Value(nullptr);
  out["env"] = std::move(pairs);
  out["display"] = display;
  return out;
}

zav_core::Result<SpawnSpec> SpawnSpec::from_value(const json::Value& value) {
  return params::read_record(k_spawn_record, value);
}

}  // namespace zav_protocol::types
