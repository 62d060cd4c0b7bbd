#include "zav_core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zav_core::crypto {
namespace {

class CryptoTest : public ::testing::Test {};

TEST_F(CryptoTest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(CryptoTest, RandomBytesHaveTheAskedSizeAndDoNotRepeat) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33U);
  // Past what the system hands out in one call: the rest must be filled too.
  const std::string large = random_bytes(40U << 20);
  ASSERT_EQ(large.size(), 40U << 20);
  EXPECT_NE(large.substr(large.size() - 64), std::string(64, '\0'));
  const std::string hex = random_hex(16);
  EXPECT_EQ(hex.size(), 32U);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(random_hex(16));
  }
  EXPECT_EQ(seen.size(), 100U);
}

TEST_F(CryptoTest, ConstantTimeEqualComparesWholeContents) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secret2", false},
      {"secret", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // no stop at NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zav_core::crypto
