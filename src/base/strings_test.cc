#include "base/strings.h"

#include <gtest/gtest.h>

namespace vorrel {
namespace {

TEST(Quote, EscapesLikeErrorMessagesNeed) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"ls", "\"ls\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"", "\"\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(Quote(row.in), row.want);
  }
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
}

TEST(Quote, ControlsOnlyKeepsOtherCharacters) {
  // A no-break space and a zero-width space stay; a C1 control and an invalid byte do not.
  EXPECT_EQ(QuoteControls("/a\xc2\xa0" "b\xe2\x80\x8b"), "\"/a\xc2\xa0" "b\xe2\x80\x8b\"");
  EXPECT_EQ(QuoteControls("/\"\\\x01\xc2\x85\xff"), R"("/\"\\\x01\u0085\xff")");
  EXPECT_EQ(Quote("/a\xc2\xa0"), R"("/a\u00a0")");
}

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(ValidUtf8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // truncated
}

TEST(Ascii, LowersAsciiLettersOnlyAndChecksDigits) {
  EXPECT_EQ(AsciiLower("TLS.CA-\xC3\x84"), "tls.ca-\xC3\x84");
  EXPECT_TRUE(IsAsciiDigits("0123456789"));
  EXPECT_TRUE(IsAsciiDigits(""));
  EXPECT_FALSE(IsAsciiDigits("12a"));
  EXPECT_FALSE(IsAsciiDigits("\xd9\xa1"));  // ARABIC-INDIC DIGIT ONE is no ASCII digit
}

}  // namespace
}  // namespace vorrel
