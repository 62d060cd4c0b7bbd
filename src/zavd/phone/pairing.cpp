#include "zavd/phone/pairing.hpp"

#include "protocol/json_writer.hpp"
#include "protocol/params.hpp"
#include "zav_core/crypto.hpp"
#include "zav_core/log.hpp"
#include "zav_store/store.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/phone/tailscale.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <array>
#include <cstring>
#include <mutex>

namespace zavd::phone {

namespace {

namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_core::Result;

constexpr std::string_view k_no_code =
    "No pairing code is active. On your Mac, open ZAV → Settings → Phone and press Pair a phone.";
constexpr std::string_view k_expired =
    "That code has expired. Get a new one in Settings → Phone on your Mac.";
constexpr std::string_view k_mismatch =
    "That code doesn't match. Check it in Settings → Phone on your Mac.";

constexpr std::string_view k_plain_text = "text/plain; charset=utf-8";
constexpr std::string_view k_not_json = "Expected request with `Content-Type: application/json`";
constexpr std::string_view k_buffer_failed = "Failed to buffer the request body";
constexpr std::string_view k_syntax_failed = "Failed to parse the request body as JSON";
constexpr std::string_view k_shape_failed =
    "Failed to deserialize the JSON body into the target type";

// Module size: the smallest whole number of pixels that makes the picture,
// quiet zone included, at least this wide.
constexpr int k_qr_min_pixels = 232;
constexpr int k_qr_quiet_modules = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCode = std::unique_ptr<QRcode, QrFree>;

PairAnswer text_answer(unsigned status, std::string body) {
  return PairAnswer{status, {{"Content-Type", std::string(k_plain_text)}}, std::move(body)};
}

// The handler's own answers are JSON and never cached: they carry a secret
// or say why none was given.
PairAnswer json_answer(unsigned status, std::string body) {
  return PairAnswer{status,
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    std::move(body)};
}

PairAnswer refused(std::string_view text) {
  json::Writer out;
  out.begin_object().key("error").string(text).end_object();
  return json_answer(403, out.take());
}

// application/json, or any application type with a "+json" suffix; the
// names are case-insensitive and parameters (charset) do not matter.
bool is_json_content_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  std::string media;
  for (const char c : value) {
    if (c != ' ' && c != '\t') {
      media.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  const size_t slash = media.find('/');
  if (slash == std::string::npos || std::string_view(media).substr(0, slash) != "application") {
    return false;
  }
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// A reading error about the value's shape rather than its syntax: those get
// 422, everything else (bad JSON, trailing characters) 400.
bool is_shape_error(std::string_view message) {
  for (const std::string_view kind : {"missing field", "duplicate field", "unknown variant",
                                      "invalid type", "invalid value", "invalid length"}) {
    if (message.starts_with(kind)) {
      return true;
    }
  }
  return false;
}

}  // namespace

SecureRandom::result_type SecureRandom::operator()() {
  const std::string bytes = zav_core::crypto::random_bytes(sizeof(result_type));
  result_type value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::string pairing_code() {
  // Every draw comes from the system's generator.
  SecureRandom rng;
  return new_code(rng, k_code_length);
}

std::string display_code(std::string_view code) {
  return fmt::format("{}-{}", code.substr(0, 4), code.substr(4));
}

std::string normalize_code(std::string_view typed) {
  std::string out;
  for (const char c : typed) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> qr_svg(std::string_view text) {
  // A C string cannot hold NUL; such text goes in as bytes.
  const std::string owned(text);
  QrCode code(owned.find('\0') == std::string::npos
                  ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                  : QRcode_encodeData(static_cast<int>(owned.size()),
                                      reinterpret_cast<const unsigned char*>(owned.data()), 0,
                                      QR_ECLEVEL_M));
  if (!code) {
    return std::nullopt;
  }
  const int n = code->width;
  const int modules = n + 2 * k_qr_quiet_modules;
  const int unit = std::max(1, (k_qr_min_pixels + modules - 1) / modules);
  const int size = modules * unit;

  std::string out = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?>)"
      R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" )"
      R"(viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#ffffff"/><path fill="#1f2328" d=")",
      size);
  auto append = std::back_inserter(out);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      // Bit 0 of each module's byte says whether it is dark.
      if ((code->data[row * n + col] & 1) == 0) {
        continue;
      }
      const int x = (col + k_qr_quiet_modules) * unit;
      const int y = (row + k_qr_quiet_modules) * unit;
      fmt::format_to(append, "M{0} {1}h{2}v{2}H{0}V{1}", x, y, unit);
    }
  }
  out.append(R"("/></svg>)");
  return out;
}

std::optional<std::string_view> redeem_code(PhoneState& phone, std::string_view code, int64_t now) {
  const std::lock_guard lock(phone.pairing_mutex());
  std::optional<PendingPairing>& pending = phone.pairing();
  if (!pending) {
    return k_no_code;
  }
  // Expiry first: an expired code is refused as expired whatever was typed.
  if (now > pending->expires_at) {
    pending.reset();
    return k_expired;
  }
  if (!zav_core::crypto::constant_time_equal(code, pending->code)) {
    if (++pending->failures >= k_max_failures) {
      pending.reset();
    }
    return k_mismatch;
  }
  if (++pending->uses >= k_max_uses) {
    pending.reset();
  }
  return std::nullopt;
}

net::awaitable<zav_protocol::types::PairCode> pair(std::shared_ptr<state::AppState> state) {
  const std::string code = pairing_code();
  const int64_t expires_at = state->clock().wall_ms() + k_code_lifetime_ms;
  {
    const std::lock_guard lock(state->phone().pairing_mutex());
    state->phone().pairing() = PendingPairing{code, expires_at, 0, 0};
  }
  zav_protocol::types::PairCode out;
  out.code = display_code(code);
  out.expires_at = expires_at;
  // Without a readable status the code still works; only the link is left out.
  auto served = co_await status(std::move(state));
  if (served.ok() && served->url) {
    out.url = fmt::format("{}/#pair={}", *served->url, out.code);
    out.qr_svg = qr_svg(*out.url);
  }
  co_return out;
}

PairAnswer body_too_large(std::optional<std::string_view> content_type) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return text_answer(415, std::string(k_not_json));
  }
  return text_answer(413, fmt::format("{}: length limit exceeded", k_buffer_failed));
}

net::awaitable<PairAnswer> redeem(std::shared_ptr<state::AppState> state, PairRequest request) {
  if (!request.content_type || !is_json_content_type(*request.content_type)) {
    co_return text_answer(415, std::string(k_not_json));
  }
  auto body = zav_protocol::params::RedeemRequest::from_text(request.body);
  if (!body.ok()) {
    const std::string& message = body.error().message();
    co_return is_shape_error(message)
        ? text_answer(422, fmt::format("{}: {}", k_shape_failed, message))
        : text_answer(400, fmt::format("{}: {}", k_syntax_failed, message));
  }
  if (!request.origin_allowed()) {
    co_return PairAnswer{403, {}, ""};
  }
  const std::string typed = normalize_code(body->code);
  if (auto refusal = redeem_code(state->phone(), typed, state->clock().wall_ms())) {
    co_return refused(*refusal);
  }

  const std::string token = zav_core::crypto::random_hex(32);
  const std::string digest = sha256_hex(token);
  // The token is known in memory from inside the store call that creates
  // its row, as a revocation forgets it inside the call that deletes the
  // row: memory then follows the store's order, and a revocation landing
  // just after the row was written is not undone by a later add.
  auto op = [state, name = body->name, digest](zav_core::store::Store& store) {
    auto created = store.create_device(name, digest);
    if (created.ok()) {
      state->phone().add_device(digest, created->id);
    }
    return created;
  };
  auto device = co_await state->with_store(std::move(op));
  if (!device.ok()) {
    // The use stays counted; no token was handed out.
    co_return refused(device.error().one_line());
  }
  zav_core::log::info("zavd::phone", "device paired", {{"device", device->name}});

  json::Writer out;
  out.begin_object().key("token").string(token).key("device");
  device->write_json(out);
  out.end_object();
  co_return json_answer(200, out.take());
}

net::awaitable<Result<bool>> revoke_device(std::shared_ptr<state::AppState> state,
                                           std::string device_id) {
  // Also when no row was there: a token still known in memory goes, and
  // connections of that id close. Forgotten inside the deleting call (see
  // `redeem`).
  auto op = [state, id = device_id](zav_core::store::Store& store) {
    auto deleted = store.delete_device(id);
    if (deleted.ok()) {
      state->phone().remove_device_id(id);
    }
    return deleted;
  };
  auto deleted = co_await state->with_store(std::move(op));
  if (!deleted.ok()) {
    co_return std::move(deleted).error();
  }
  state->phone().revoked().send(device_id);
  co_return *deleted;
}

}  // namespace zavd::phone
