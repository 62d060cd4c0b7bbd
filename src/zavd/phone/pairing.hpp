#pragma once
// Pairing a phone: the owner asks for a short code on the Mac (`phone.pair`),
// the phone sends it with POST /api/pair and gets a device token back, which
// it then uses for `hello`. Only the token's SHA-256 digest is kept. A code
// lives ten minutes, pairs at most three phones and dies at the tenth wrong
// guess; `devices.revoke` deletes a device and closes its connections.
//
// The pending code is checked, counted and cleared under the pairing mutex
// of PhoneState, one redemption at a time; the device row is written after
// that, in a store call that also makes its token known in memory (as the
// call that deletes a device forgets its tokens), so the tokens in memory
// follow the store's order. Kept free of the HTTP library: the router turns
// a PairAnswer into its response.

#include "protocol/results.hpp"
#include "zav_core/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::phone {

class PhoneState;

// Capital letters without I and O, and the digits 2 to 9: nothing a person
// could misread.
inline constexpr std::string_view k_code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t k_code_length = 8;
inline constexpr int64_t k_code_lifetime_ms = 600000;
// The third successful redemption and the tenth wrong code clear the code.
inline constexpr uint32_t k_max_uses = 3;
inline constexpr uint32_t k_max_failures = 10;

// Uniform 32-bit values from the system's cryptographic generator, in the
// shape the standard library's distributions take.
struct SecureRandom {
  using result_type = uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

// `count` characters of the code alphabet, each drawn uniformly from `rng`.
template <typename Rng>
std::string new_code(Rng& rng, size_t count) {
  std::uniform_int_distribution<size_t> index(0, k_code_alphabet.size() - 1);
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(k_code_alphabet[index(rng)]);
  }
  return out;
}

// A fresh 8-character code from the cryptographic generator.
std::string pairing_code();

// How a code is shown and linked: its first four characters, a dash, the
// rest ("ABCD-EFGH").
std::string display_code(std::string_view code);

// The ASCII letters (upper-cased) and digits of what was typed, in order;
// everything else is dropped. Nothing else is folded: O and 0 stay apart.
std::string normalize_code(std::string_view typed);

// `text` as a QR code (level M, smallest version) drawn as a one-line SVG
// document; none when the text is too long for any QR code.
std::optional<std::string> qr_svg(std::string_view text);

// Checks a normalised code against the pending one at time `now` (ms since
// the epoch), counting the use or the failure and clearing the code when it
// has expired or reached a limit. None when the code was accepted, else the
// refusal to show.
std::optional<std::string_view> redeem_code(PhoneState& phone, std::string_view code, int64_t now);

// RPC `phone.pair`: a new pending code, replacing any other, with a link
// and QR code when Tailscale serves this daemon. Never fails.
boost::asio::awaitable<zav_protocol::types::PairCode> pair(std::shared_ptr<state::AppState> state);

// What POST /api/pair hands to `redeem`. The views borrow from the request,
// which must outlive the call. `origin_allowed` is the server's origin rule
// for this request, asked once the body has been read.
struct PairRequest {
  std::optional<std::string_view> content_type;
  std::string_view body;
  std::function<bool()> origin_allowed;
};

// One answer of the pairing route; headers in the order they are sent.
struct PairAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// POST /api/pair: the body is checked and read first (415, 400, 422), then
// the origin (403, empty body), then the code (403 with {"error": text}).
// A good code gets 200 with {"token", "device"} and a new device row.
boost::asio::awaitable<PairAnswer> redeem(std::shared_ptr<state::AppState> state,
                                          PairRequest request);

// The answer to a POST /api/pair whose body is over the size limit: 415
// when its Content-Type is not JSON anyway, else 413.
PairAnswer body_too_large(std::optional<std::string_view> content_type);

// RPC `devices.revoke`: deletes the device row, forgets its tokens and tells
// its open connections to close. Whether a row was deleted; a store failure
// changes nothing else.
boost::asio::awaitable<zav_core::Result<bool>> revoke_device(std::shared_ptr<state::AppState> state,
                                                             std::string device_id);

}  // namespace zavd::phone
