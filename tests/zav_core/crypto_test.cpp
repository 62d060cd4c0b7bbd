/*
 * Pins SHA-256 to known digests, chosen by input length as much as by content, since padding
 * depends on the length. Random output has no expected value, so it is checked by size, alphabet
 * and the absence of repeats. The comparison function is checked only for its answers, not for its
 * timing.
 */
#include "zav_core/crypto.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

namespace zav_core::crypto {
namespace {

class CryptoTest : public ::testing::Test {};

TEST_F(CryptoTest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A default string_view holds a null pointer with length 0, unlike "", so hashing must cope with
  // null data when there is nothing to read.
  EXPECT_EQ(sha256_hex(std::string_view{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so many blocks run through and the padding
  // then stands alone in a last one.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(CryptoTest, Sha256PadsEveryLengthAroundABlock) {
  // The length field fits after the data up to 55 bytes of the last block;
  // from 56 on the padding takes a block of its own.
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  // The last two cases repeat the boundary one block later: 119 = 64 + 55 still leaves room for
  // the length field, 120 = 64 + 56 does not.
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(std::string(c.length, 'a')), c.digest) << c.length;
  }
  // Three rounds give 768 bytes, or 12 whole blocks, which include NUL and the values that are
  // negative where char is signed.
  std::string all_bytes;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) {
      all_bytes.push_back(static_cast<char>(b));
    }
  }
  EXPECT_EQ(sha256_hex(all_bytes),
            "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363");
}

TEST_F(CryptoTest, RandomBytesHaveTheAskedSizeAndDoNotRepeat) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33U);
  // Past what the system hands out in one call: the rest must be filled too.
  const std::string large = random_bytes(40U << 20);
  // This has to stop the test on failure: with fewer than 64 bytes the subtraction below would
  // wrap around.
  ASSERT_EQ(large.size(), 40U << 20);
  // 64 random bytes are all zero with a chance of 1 in 2^512, so a zero tail means that the end
  // was never filled.
  EXPECT_NE(large.substr(large.size() - 64), std::string(64, '\0'));
  const std::string hex = random_hex(16);
  EXPECT_EQ(hex.size(), 32U);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(random_hex(16));
  }
  // Each draw has 128 random bits, so a repeat among 100 of them points to a broken source, not to
  // bad luck.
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
  // Both orders are tried so that the shorter text is once the first argument and once the second;
  // "secret" and "secret2" agree in all six shared bytes and must still differ.
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zav_core::crypto
