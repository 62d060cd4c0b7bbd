/*
 * Pins down how the UTF-8 helpers treat well-formed text, white space and broken bytes. Inputs are
 * mostly written as raw byte escapes, and results are compared byte for byte. The helpers share
 * one notion of an invalid piece: what lossy replaces by a single U+FFFD is what count and cut
 * treat as one code point. By contrast, trim, words and to_lower leave invalid bytes as they are.
 */
#include "zav_core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_core::utf8 {
namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

class Utf8Test : public ::testing::Test {};

// A maximal subpart is the longest start of a sequence that could still have become valid. F0 9F
// 98 is such a start, so it costs one replacement; in E0 80 80 the second byte may not follow E0,
// so the lead and both continuation bytes are replaced one by one, three in all.
TEST_F(Utf8Test, LossyReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = k_fffd;
  // Some literals are split in two because a hex escape takes in every hex digit after it: \x80
  // followed by b in one literal would read as \x80b.
  const LossyCase cases[] = {
      {"empty", "", ""},
      {"ascii", "plain /tmp/x", "plain /tmp/x"},
      {"two three and four byte sequences kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated four byte sequence", "a\xF0\x9F\x98", "a" + r},
      {"truncated sequence before ascii", "\xE2\x82z", r + "z"},
      {"truncated sequence before a new lead", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      {"overlong nul", "\xC0\x80", r + r},
      {"overlong three byte", "\xE0\x80\x80", r + r + r},
      {"overlong four byte", "\xF0\x80\x80\x80", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead byte above F4", "\xF5\x80", r + r},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"two continuations", "\x80\xBF", r + r},
      {"bytes FE and FF", "\xFE\xFF", r + r},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.input), c.expected) << c.name;
    // Valid exactly when nothing had to be replaced, and the output always is.
    EXPECT_EQ(valid(c.input), lossy(c.input) == c.input) << c.name;
    EXPECT_TRUE(valid(lossy(c.input))) << c.name;
  }
}

TEST_F(Utf8Test, TrimStripsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A0 is also the last byte of the no-break space C2 A0, and E3 80 begins the ideographic space,
  // so trimming from the end has to match whole encoded characters; a lone tail or a cut-off start
  // stays.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t hello world \r\n", "hello world"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},
      {"\xE3\x80\x80\xE5\xAD\x97\xE3\x80\x80", "\xE5\xAD\x97"},  // ideographic space
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "\xE2\x81\x9F",
       "x"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},  // inner space is kept
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},          // zero width is not space
      {" \xA0 ", "\xA0"},         // a stray continuation byte is not NBSP
      {" \xE3\x80", "\xE3\x80"},  // truncated ideographic space at the end
      {"x \xC2\xA0 \n", "x"},     // ASCII spaces after a wider one
      {"\xE5\xAD\x97 x  ", "\xE5\xAD\x97 x"},
      {"\xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << "input: " << c.input;
  }
}

TEST_F(Utf8Test, WordsSplitAtAnyWhiteSpaceAndSkipEmptyPieces) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(words(""), Words{});
  EXPECT_EQ(words(" \t\r\n"), Words{});
  EXPECT_EQ(words("one"), Words{"one"});
  EXPECT_EQ(words("\n a  b\xC2\xA0"
                  "c\xE3\x80\x80"
                  "d \n"),
            (Words{"a", "b", "c", "d"}));
  // Invalid bytes and zero-width characters belong to words.
  EXPECT_EQ(words("x\xA0 \xE2\x80\x8B"
                  "y"),
            (Words{"x\xA0",
                   "\xE2\x80\x8B"
                   "y"}));
}

TEST_F(Utf8Test, CountAndCutWorkInCodePoints) {
  // One, two, three and four bytes: ten bytes but four code points, so a cut may end after byte 0,
  // 1, 3, 6 or 10 and nowhere else.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(count(""), 0U);
  EXPECT_EQ(count(text), 4U);
  EXPECT_EQ(cut(text, 0), "");
  EXPECT_EQ(cut(text, 2), "a\xC3\xA9");
  EXPECT_EQ(cut(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(cut(text, 4), text);
  EXPECT_EQ(cut(text, 100), text);
  // Invalid subparts count as one each, and cutting never lands inside one.
  EXPECT_EQ(count("\xC0\x80\xF0\x9F\x98"), 3U);
  // The cut-off sequence counts as one unit, so a limit of 1 returns its three bytes and stops
  // before z.
  EXPECT_EQ(cut("\xF0\x9F\x98z", 1), "\xF0\x9F\x98");
}

TEST_F(Utf8Test, TruncateKeepsShortTextAndEndsLongTextWithAnEllipsis) {
  const std::string e = "\xE2\x80\xA6";
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  // The ellipsis counts towards the limit: six characters with a limit of 5 keep four and add it.
  // A limit of 0 still yields the ellipsis for text that does not fit, so the result can be one
  // longer than asked.
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello!", 5, "hell" + e},
      {"hello", 1, e},
      {"hello", 0, e},
      {"", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9" + e},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80" + e},
  };
  for (const auto& c : cases) {
    const std::string got = truncate(c.input, c.max);
    EXPECT_EQ(got, c.expected) << "input: " << c.input << " max " << c.max;
    EXPECT_TRUE(valid(got));
  }
}

TEST_F(Utf8Test, ToLowerFollowsUnicodeNotJustAscii) {
  // Lowering can change the length both ways: U+0130 goes from two bytes to three, i plus a
  // combining dot, and the Kelvin sign from three bytes to one. Byte offsets in the input do not
  // carry over to the result.
  const std::pair<std::string, std::string> cases[] = {
      {"README.md", "readme.md"},
      {"\xC3\x84rger \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},  // ÄRGER ÖL
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},              // ΣΟΦΙΑ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // every second code point
      {"\xC4\xB0", "i\xCC\x87"},                                 // one becomes two
      {"BAC\xE2\x84\xAAUP", "backup"},                           // the Kelvin sign is a k
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {"A\xFF\xC0"
       "B",
       "a\xFF\xC0"
       "b"},                                                     // invalid bytes stay
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // no case
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(to_lower(input), expected) << input;
  }
}

TEST_F(Utf8Test, AlphanumericCoversLettersAndDigitsOfEveryScript) {
  // Letters and decimal digits are not enough: superscript two, the Roman numeral eight and the
  // Devanagari vowel sign U+093F count too, while the combining grave accent U+0300 in the list
  // below does not.
  for (char32_t c : {U'a', U'Z', U'0', U'\u00E9', U'\u00B2', U'\u0416', U'\u05D0', U'\u0967',
                     U'\u093F', U'\u4E2D', U'\u2167', U'\U0001D7D8'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U' ', U'_', U'-', U'.', U'/', U'*', U'\u00A0', U'\u2014', U'\u3002',
                     U'\U0001F600', U'\u0300'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace zav_core::utf8
