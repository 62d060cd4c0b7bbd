#include "zav_core/encoding.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav_core::encoding {
namespace {

class EncodingTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  const std::string all = hex(all_byte_values());
  EXPECT_EQ(all.size(), 512U);
  EXPECT_EQ(all.substr(0, 8), "00010203");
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

}  // namespace
}  // namespace zav_core::encoding
