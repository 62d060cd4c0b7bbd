// Phone access: Tailscale's serving of this daemon, pairing codes and the
// paired devices.

#include "protocol/params.hpp"
#include "zavd/phone/pairing.hpp"
#include "zavd/phone/tailscale.hpp"
#include "zavd/rpc/families.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Error;
using zav_core::Result;

net::awaitable<Result<types::PhoneStatus>> phone_status(State state) {
  co_return co_await phone::status(std::move(state));
}

// A refusal's message is a text for the owner, sent whole as -32600.
Result<types::PhoneStatus> refusal_of(Result<types::PhoneStatus> status) {
  if (!status.ok()) {
    return zav_core::Error::refused(status.error().message());
  }
  return status;
}

net::awaitable<Result<types::PhoneStatus>> phone_enable(State state) {
  auto status = co_await phone::enable(std::move(state));
  co_return refusal_of(std::move(status));
}

net::awaitable<Result<types::PhoneStatus>> phone_disable(State state) {
  auto status = co_await phone::disable(std::move(state));
  co_return refusal_of(std::move(status));
}

net::awaitable<Result<types::PairCode>> phone_pair(State state) {
  co_return co_await phone::pair(std::move(state));
}

net::awaitable<Result<types::PhoneStatus>> devices_revoke(State state,
                                                          params::DeviceIdParams device) {
  auto same = state;
  std::string id = device.device_id;
  auto deleted = co_await phone::revoke_device(std::move(same), std::move(id));
  if (!deleted.ok()) {
    co_return std::move(deleted).error();
  }
  if (!*deleted) {
    co_return Error::not_found(fmt::format("no device {}", device.device_id));
  }
  // Read after the revocation; the device stays revoked if this fails.
  co_return co_await phone::status(std::move(state));
}

}  // namespace

std::vector<Row> phone_rows() {
  // Kept one row a line; clang-format would pack these short rows in columns.
  // clang-format off
  return {
      {"phone.status", &method<phone_status>},
      {"phone.enable", &method<phone_enable>},
      {"phone.disable", &method<phone_disable>},
      {"phone.pair", &method<phone_pair>},
      {"devices.revoke", &method<devices_revoke>},
  };
  // clang-format on
}

}  // namespace zavd::rpc
