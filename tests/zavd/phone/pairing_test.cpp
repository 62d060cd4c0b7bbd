// Pairing codes, their limits and QR codes, in-process. The pairing route
// and revocation over the daemon's own transports are in phone_test.cpp.

#include "zavd/phone/pairing.hpp"

#include "state/land_after_store_call.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/clock.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>

namespace zavd::phone {
namespace {

namespace fs = std::filesystem;

// Drives the pairing functions directly in the test process, with explicit times or a fake clock,
// so that limits can be hit to the millisecond. One group checks how codes are made and
// normalized, the next feeds `redeem_code` a hand-made pending code, and a third opens an
// application state and goes through `pair`, `redeem` and `revoke_device`. The last group parses
// the SVG back into modules and reads the rendered picture with a barcode reader. The refusal
// texts are compared word for word.
constexpr std::string_view k_no_code =
    "No pairing code is active. On your Mac, open ZAV → Settings → Phone and press Pair a phone.";
constexpr std::string_view k_expired =
    "That code has expired. Get a new one in Settings → Phone on your Mac.";
constexpr std::string_view k_mismatch =
    "That code doesn't match. Check it in Settings → Phone on your Mac.";

// 32000 draws over 32 characters average 1000 apiece with a standard deviation of about 31, so the
// bounds 800 and 1200 leave more than six deviations of room. The fixed seed makes the result
// repeatable.
TEST(PairingCodeTest, EveryCharacterComesUniformlyFromTheAlphabet) {
  std::mt19937 rng(7);
  const std::string many = new_code(rng, 32000);
  ASSERT_EQ(many.size(), 32000u);
  std::map<char, int> seen;
  for (const char c : many) {
    ++seen[c];
  }
  EXPECT_EQ(seen.size(), 32u);
  for (const auto& [c, n] : seen) {
    EXPECT_NE(k_code_alphabet.find(c), std::string_view::npos) << c;
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }
  const std::string code = pairing_code();
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of(k_code_alphabet), std::string::npos) << code;
  // Two codes of eight characters out of 32 agree by chance about once in 10^12, so a match here
  // means that the generator repeats itself.
  EXPECT_NE(pairing_code(), code);
  EXPECT_EQ(display_code("ABCDEFGH"), "ABCD-EFGH");
}

// Letters are put in upper case and the hyphen goes, so a code may be typed in the form
// `display_code` shows.
TEST(PairingCodeTest, NormalizingKeepsOnlyAsciiLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"abcd-efgh", "ABCDEFGH"},
      {" ABCD EFGH\n", "ABCDEFGH"},
      {"abcdefgh", "ABCDEFGH"},
      {"ab\xC3\xA9-\xEF\xBC\xA1z9", "ABZ9"},  // é and a full-width A are dropped
      {"o0-I1", "O0I1"},                      // no folding of look-alikes
      {"", ""},
  };
  for (const auto& [typed, normal] : cases) {
    EXPECT_EQ(normalize_code(typed), normal) << typed;
  }
}

class RedeemCodeTest : public ::testing::Test {
 protected:
  // Plants a code without going through `pair`, with the two trailing fields at zero so that a
  // test starts from an unused code.
  void set_code(std::string code, int64_t expires_at) {
    m_phone.pairing() = PendingPairing{std::move(code), expires_at, 0, 0};
  }
  // No value means the code was accepted; otherwise the text is the refusal. The code is passed on
  // as typed, because `redeem_code` compares exactly and leaves normalizing to its callers.
  std::optional<std::string_view> redeem(std::string_view code, int64_t now = 0) {
    return redeem_code(m_phone, code, now);
  }

  PhoneState m_phone{{}};
};

TEST_F(RedeemCodeTest, ACodeIsGoodUpToAndIncludingItsExpiryTime) {
  EXPECT_EQ(redeem("ABCDEFGH"), k_no_code);
  set_code("ABCDEFGH", 1000);
  // This success leaves the code in place for further phones, which is why the next call can still
  // find it expired.
  EXPECT_EQ(redeem("ABCDEFGH", 1000), std::nullopt);
  // Expired is the answer whatever was typed, and the code is gone.
  EXPECT_EQ(redeem("WRONG", 1001), k_expired);
  EXPECT_EQ(redeem("ABCDEFGH", 1001), k_no_code);
}

TEST_F(RedeemCodeTest, TheTenthWrongCodeEndsIt) {
  set_code("ABCDEFGH", 1000);
  // Too short, too long, empty, wrong case and a wrong last character. Ten turns go through the
  // list twice, and the empty entry costs a try like the others.
  const std::vector<std::string> wrong{"ABCDEFG", "ABCDEFGHJ", "", "abcdefgh", "ABCDEFGJ"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(redeem(wrong[i % wrong.size()]), k_mismatch) << i;
    // The code is still pending after the calls with i from 0 to 8. The tenth gets the same
    // mismatch text but takes the code away with it.
    EXPECT_EQ(m_phone.pairing().has_value(), i < 9) << i;
  }
  EXPECT_EQ(redeem("ABCDEFGH"), k_no_code);
}

TEST_F(RedeemCodeTest, ACodePairsThreePhonesWhateverFailedBefore) {
  set_code("ABCDEFGH", 1000);
  EXPECT_EQ(redeem("X"), k_mismatch);
  EXPECT_EQ(redeem("Y"), k_mismatch);
  for (int i = 0; i < 3; ++i) {
    // An acceptance uses up one of three places, and the two misses above took none. The third
    // acceptance clears the code, so a fourth phone hears that none is active.
    EXPECT_EQ(redeem("ABCDEFGH"), std::nullopt) << i;
  }
  EXPECT_EQ(redeem("ABCDEFGH"), k_no_code);
}

// Member order matters: the directory must exist before the environment and the state use its
// path, and destruction in reverse lets go of the state before the pool, with the directory last.
class PairingStateTest : public ::testing::Test {
 protected:
  PairingStateTest() {
    auto opened = app::open_state(m_tmp / "d", m_pool, m_clock);
    EXPECT_TRUE(opened.ok());
    m_state = std::move(*opened);
  }

  zav_test::TempDir m_tmp;
  // No Tailscale anywhere: pairing works without a link.
  zav_test::ScopedEnv m_home{"HOME", m_tmp.path().c_str()};
  zav_test::ScopedEnv m_path{"PATH", m_tmp.path().c_str()};
  runtime::BlockingPool m_pool{2};
  std::shared_ptr<zav_test::FakeClock> m_clock = std::make_shared<zav_test::FakeClock>();
  std::shared_ptr<state::AppState> m_state;
};

TEST_F(PairingStateTest, AnExpiredCodeIsRefusedAndForgotten) {
  const auto code = zav_test::run_sync(pair(m_state));
  EXPECT_EQ(code.url, std::nullopt);
  EXPECT_EQ(code.qr_svg, std::nullopt);
  EXPECT_EQ(code.expires_at, zav_test::FakeClock::k_start_ms + k_code_lifetime_ms);

  const std::string body = fmt::format(R"({{"code":"{}"}})", code.code);
  // The body is the same for each request, so the clock and the pending code alone decide the
  // answer.
  auto answer = [&] {
    PairRequest request{"application/json", body, [] { return true; }};
    return zav_test::run_sync(redeem(m_state, request));
  };
  // A code still works in the last millisecond of its life, and not after it.
  m_clock->advance(std::chrono::milliseconds(k_code_lifetime_ms));
  EXPECT_EQ(answer().status, 200u);
  m_clock->advance(std::chrono::milliseconds(1));
  PairAnswer refused = answer();
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, fmt::format(R"({{"error":"{}"}})", k_expired));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The whole list is compared, so an extra header or another order fails too.
  EXPECT_EQ(refused.headers,
            (Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
  EXPECT_FALSE(m_state->phone().pairing().has_value());
  EXPECT_EQ(answer().body, fmt::format(R"({{"error":"{}"}})", k_no_code));
}

TEST_F(PairingStateTest, RevokingAnUnknownIdStillTellsTheConnections) {
  // Subscribed before the revocation, and `try_recv` below does not wait: the message must already
  // be queued when `revoke_device` finishes.
  auto watcher = m_state->phone().revoked().subscribe();
  // The device is known in memory but not in the store, so the deletion reports false while the
  // token must still be forgotten. It is filed under the token's digest, whereas
  // `device_for_token` takes the plain token.
  m_state->phone().add_device(sha256_hex("stale-token"), "dev-gone");
  const auto deleted = zav_test::run_sync(revoke_device(m_state, "dev-gone"));
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
  const auto got = watcher.try_recv();
  ASSERT_TRUE(got && got->item);
  EXPECT_EQ(*got->item, "dev-gone");
  EXPECT_EQ(m_state->phone().device_for_token("stale-token"), std::nullopt);
}

// A revocation that lands right after a redemption stored its device keeps
// that device's token out.
TEST_F(PairingStateTest, ARevocationJustAfterThePairingKeepsTheTokenOut) {
  const auto code = zav_test::run_sync(pair(m_state));
  std::optional<zav_core::Result<bool>> revoked;
  // Runs in the middle of `redeem`, once the device is in the store; the size check confirms that.
  // If `redeem` then made the token known in memory without noticing the revocation, a deleted
  // device could still log in.
  zav_test::LandAfterStoreCall seam(*m_state, 1, [&]() -> boost::asio::awaitable<void> {
    auto op = [](zav_core::store::Store& store) { return store.list_devices(); };
    auto devices = co_await m_state->with_store(std::move(op));
    EXPECT_TRUE(devices.ok() && devices->size() == 1u);
    if (devices.ok() && !devices->empty()) {
      revoked = co_await revoke_device(m_state, devices->front().id);
    }
  });
  const std::string body = fmt::format(R"({{"code":"{}"}})", code.code);
  PairRequest request{"application/json", body, [] { return true; }};
  const PairAnswer answer = zav_test::run_sync(redeem(m_state, request));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  ASSERT_TRUE(seam.fired());
  // True means a stored row was deleted, so the revocation really met the new device and did not
  // run too early.
  ASSERT_TRUE(revoked && revoked->ok() && **revoked);
  const std::string token = nlohmann::json::parse(answer.body)["token"];
  EXPECT_EQ(m_state->phone().device_for_token(token), std::nullopt);
}

// The picture's side in pixels and its module size, read back from the SVG;
// none when it is not laid out as the daemon draws it.
struct Drawn {
  int size;
  int unit;
};

std::optional<Drawn> drawn(const std::string& svg) {
  int size = 0;
  if (std::sscanf(
          svg.c_str(),
          R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="%d")",
          &size) != 1) {
    return std::nullopt;
  }
  // Rebuilding the head from the one number read checks the height, the viewBox and the background
  // against the same size.
  const std::string head = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
      R"(version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
      R"(shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" )"
      R"(fill="#ffffff"/><path fill="#1f2328" d=")",
      size);
  const std::string tail = R"("/></svg>)";
  if (!svg.starts_with(head) || !svg.ends_with(tail)) {
    return std::nullopt;
  }
  // Each dark module: M{x} {y}h{u}v{u}H{x}V{y}, one after another.
  std::string_view d(svg);
  d = d.substr(head.size(), d.size() - head.size() - tail.size());
  int unit = 0;
  bool first = true;
  while (!d.empty()) {
    int x = 0, y = 0, w = 0, h = 0, back_x = 0, back_y = 0, used = 0;
    // sscanf needs a terminated string, which a view into the path is not. 64 characters hold a
    // whole module, such as the 20 of "M360 360h2v2H360V360".
    const std::string piece(d.substr(0, 64));
    // "M28 28h7v7H28V28" yields six numbers and `used` = 16; %n does not count towards the six. %d
    // also accepts leading spaces, signs and zeros, so the numbers are formatted again and
    // compared to reject text that merely scans.
    if (std::sscanf(piece.c_str(), "M%d %dh%dv%dH%dV%d%n", &x, &y, &w, &h, &back_x, &back_y,
                    &used) != 6 ||
        w != h || back_x != x || back_y != y || (!first && w != unit) ||
        fmt::format("M{} {}h{}v{}H{}V{}", x, y, w, h, back_x, back_y) != piece.substr(0, used)) {
      return std::nullopt;
    }
    if (first) {
      // The first dark module is the finder pattern's corner, past the quiet zone.
      unit = w;
      EXPECT_EQ(x, 4 * unit);
      EXPECT_EQ(y, 4 * unit);
      first = false;
    }
    d.remove_prefix(static_cast<size_t>(used));
  }
  return Drawn{size, unit};
}

TEST(QrSvgTest, ModulesGrowTheSmallestWholeSizeToReach232Pixels) {
  struct Case {
    size_t length;
    int modules;  // per side, quiet zone included
    int unit;
  };
  // Byte-mode capacities at level M: 42 bytes for version 3, 62 for version
  // 4, 2331 for version 40.
  const std::vector<Case> cases{{30, 29 + 8, 7}, {50, 33 + 8, 6}, {2300, 177 + 8, 2}};
  for (const auto& c : cases) {
    // 30 bytes give 37 modules: at 6 pixels that is 222, short of 232, so the unit is 7 and the
    // side 259. 41 modules need 6 pixels (246) and 185 need 2 (370).
    const auto svg = qr_svg(std::string(c.length, 'x'));
    ASSERT_TRUE(svg) << c.length;
    const auto got = drawn(*svg);
    ASSERT_TRUE(got) << svg->substr(0, 400);
    EXPECT_EQ(got->unit, c.unit) << c.length;
    EXPECT_EQ(got->size, c.modules * c.unit) << c.length;
  }
  // More than version 40 holds, so there is no picture at all instead of one with the text cut
  // short.
  EXPECT_EQ(qr_svg(std::string(2400, 'x')), std::nullopt);
}

TEST(QrSvgTest, ThePictureReadsBackAsThePairingLink) {
  const auto rsvg = drivers::find_program(*zav_core::process_environment(), "rsvg-convert");
  const auto zbar = drivers::find_program(*zav_core::process_environment(), "zbarimg");
  if (!rsvg || !zbar) {
    GTEST_SKIP() << "rsvg-convert or zbarimg is missing; scripts/bootstrap installs them";
  }
  zav_test::TempDir tmp;
  // The links are 43 and 78 bytes long, which in byte mode takes two different symbol versions.
  for (const std::string link :
       {"https://mac.tail1234.ts.net/#pair=ABCD-EFGH",
        "https://a-rather-long-machine-name.tail0123456789abcdef.ts.net/#pair=WXYZ-2345"}) {
    const auto svg = qr_svg(link);
    ASSERT_TRUE(svg);
    zav_test::write_file(tmp / "qr.svg", *svg);
    const auto rendered = zav_test::run_program(
        rsvg->string(), {"-o", (tmp / "qr.png").string(), (tmp / "qr.svg").string()});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const auto decoded =
        zav_test::run_program(zbar->string(), {"--raw", "-q", (tmp / "qr.png").string()});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    // With --raw, zbarimg prints the bare data and a line break, so equality also shows that
    // nothing else was found in the picture.
    EXPECT_EQ(decoded.out, link + "\n");
  }
}

}  // namespace
}  // namespace zavd::phone
