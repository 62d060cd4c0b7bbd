/*
 * Checks hex and Base64 encoding, and holds the Base64 decoder to the one spelling the encoder
 * produces for given bytes. base64_decode reports a refusal as text, while base64_decode_with
 * returns either the bytes or a typed Base64Error and takes rules that set which problem is named
 * first. The tests go from fixed vectors to round trips over all byte values, then to refused
 * input under both sets of rules.
 */
#include "zav_core/encoding.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav_core::encoding {
namespace {

class EncodingTest : public ::testing::Test {
 protected:
  // The byte at index i has the value i, so a slice at a given offset has known content.
  static std::string all_byte_values() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
      bytes.push_back(static_cast<char>(i));
    }
    return bytes;
  }
};

TEST_F(EncodingTest, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex(""), "");
  // The explicit length 4 is needed because the text begins with a NUL, at which the plain
  // constructor would stop and give an empty string.
  EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  const std::string all = hex(all_byte_values());
  EXPECT_EQ(all.size(), 512U);
  EXPECT_EQ(all.substr(0, 8), "00010203");
  // Byte b takes the digits at 2b and 2b + 1, so offset 504 is where byte 252, or 0xfc, begins.
  EXPECT_EQ(all.substr(504), "fcfdfeff");
}

TEST_F(EncodingTest, Base64MatchesRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, plain);
  }
  // The two characters that differ from the URL-safe alphabet.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST_F(EncodingTest, Base64RoundTripsEveryByteValueAndShortLength) {
  const std::string all = all_byte_values();
  for (std::size_t offset = 0; offset < all.size(); ++offset) {
    // Lengths 0 to 5 cover each remainder modulo 3, and so each form of padding, both alone and
    // after a full group of three bytes. The second condition keeps slices inside the string, as
    // substr would otherwise shorten them silently.
    for (std::size_t length = 0; length <= 5 && offset + length <= all.size(); ++length) {
      const std::string bytes = all.substr(offset, length);
      const auto decoded = base64_decode(base64_encode(bytes));
      ASSERT_OK(decoded);
      EXPECT_EQ(*decoded, bytes) << "offset " << offset << " length " << length;
    }
  }
  const auto decoded = base64_decode(base64_encode(all));
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, all);
}

TEST_F(EncodingTest, Base64DecodeRefusesEveryNonCanonicalSpelling) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Length is judged before symbols: the nine characters of "Zm9v\nYg==" report their length, not
  // the newline. The last three cases have spare bits that are not zero. In "QR==" the R is 17, or
  // 010001; one output byte needs just its top two bits, and the remaining 0001 would be lost in
  // decoding, so that "QR==" and "QQ==" would mean the same byte.
  const Case cases[] = {
      {"Zg", "invalid length 2"},
      {"Zm9vY", "invalid length 5"},
      {"Zm9", "invalid length 3"},
      {"Zm9*", "invalid symbol '*' at offset 3"},
      {"Zm-v", "invalid symbol '-' at offset 2"},  // URL-safe alphabet
      {"Zm9v Yg=", "invalid symbol ' ' at offset 4"},
      {"Zm9v\nYg==", "invalid length 9"},
      {"Zm9\nYg==", "invalid symbol '\\x0a' at offset 3"},
      {"Zm\xc3\xa9", "invalid symbol '\\xc3' at offset 2"},
      {"Zg==Zg==", "invalid padding"},
      {"Z=g=", "invalid padding"},
      {"Zg=A", "invalid padding"},
      {"Z===", "invalid padding"},
      {"====", "invalid padding"},
      {"QR==", "invalid last symbol 'R' at offset 1"},
      {"QUB=", "invalid last symbol 'B' at offset 2"},
      {"Zm9vYh==", "invalid last symbol 'h' at offset 5"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().one_line(), c.error) << c.input;
  }
}

// The two rule sets accept the same texts and differ only in the problem a
// bad one reports first.
TEST_F(EncodingTest, Base64RulesChangeWhatIsReportedNotWhatIsAccepted) {
  using Kind = Base64Error::Kind;
  // Under these rules the length is judged after the symbols, and a '=' in the wrong place counts
  // as a bad symbol instead of bad padding.
  const Base64Rules symbols_first{Base64Length::checked_last, Base64MisplacedFill::symbol};
  struct Case {
    const char* input;
    Base64Error by_default;
    Base64Error symbols_first;
  };
  // "Zm9*a" shows the difference: five characters are a length error by default, but here the '*'
  // at offset 3 is met first. "Zm9vY" is a length error both ways, since its left-over symbol
  // carries six bits, too few for a byte whatever fill followed.
  const Case cases[] = {
      {"Zm9*a", {Kind::length, 5}, {Kind::symbol, 3, '*'}},
      {"Zg", {Kind::length, 2}, {Kind::padding}},
      {"Zm9vY", {Kind::length, 5}, {Kind::length, 5}},
      {"Zm9vY*", {Kind::length, 6}, {Kind::symbol, 5, '*'}},
      {"Zg==Zg==", {Kind::padding}, {Kind::symbol, 2, '='}},
      {"Zg=A", {Kind::padding}, {Kind::symbol, 2, '='}},
      {"Z===", {Kind::padding}, {Kind::symbol, 1, '='}},
      {"QR==", {Kind::last_symbol, 1, 'R'}, {Kind::last_symbol, 1, 'R'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto by_default = base64_decode_with(c.input, Base64Rules{});
    const auto strict = base64_decode_with(c.input, symbols_first);
    // Both alternatives are asserted before std::get, which throws when the variant holds the
    // other one.
    ASSERT_TRUE(std::holds_alternative<Base64Error>(by_default));
    ASSERT_TRUE(std::holds_alternative<Base64Error>(strict));
    EXPECT_EQ(std::get<Base64Error>(by_default), c.by_default);
    EXPECT_EQ(std::get<Base64Error>(strict), c.symbols_first);
  }
  for (const char* good : {"", "Zg==", "Zm8=", "Zm9vYmFy"}) {
    const auto decoded = base64_decode_with(good, symbols_first);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << good;
    EXPECT_EQ(std::get<std::string>(decoded), *base64_decode(good));
  }
}

}  // namespace
}  // namespace zav_core::encoding
