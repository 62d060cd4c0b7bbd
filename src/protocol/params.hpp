#pragma once
// Request parameter records: what each RPC method reads from its params
// before it does anything.

#include "protocol/types.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zav_protocol::params {

// The filter and page of `threads.list`; the store reads it unchanged. Every
// field is optional; an optional flag has three states.
struct ThreadsListParams {
  std::optional<std::string> project_id;
  std::optional<types::Harness> harness;
  std::optional<std::string> query;
  std::optional<bool> include_automated;
  std::optional<bool> top_level;
  std::optional<std::string> parent_id;
  std::optional<bool> coordinator;
  std::optional<bool> ungrouped;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;

  friend bool operator==(const ThreadsListParams&, const ThreadsListParams&) = default;
};

}  // namespace zav_protocol::params
