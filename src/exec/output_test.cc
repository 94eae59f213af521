#include "exec/output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorrel::exec {
namespace {

using namespace std::string_literals;

TEST(IsWhiteSpace, KnowsTheWhiteSpaceProperty) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F',
                     U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsWhiteSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\0', U'\x1F', U'\u200B', U'\u180E', U'\uFEFF', U'\u200B',
                     U'\u2060', U'\uFFFD'}) {
    EXPECT_FALSE(IsWhiteSpace(r)) << static_cast<uint32_t>(r);
  }
}

struct TrimRow {
  const char* name;
  std::string in;
  std::string want;
};

const TrimRow kTrimRows[] = {
    {"empty", "", ""},
    {"only spaces", " \t\n\v\f\r", ""},
    {"plain", "hello", "hello"},
    {"line feed", "hello\n", "hello"},
    {"inner kept", "\n\n  a  b\n\nc \t\n", "a  b\n\nc"},
    {"no-break space and ideographic space", "\xC2\xA0\xE3\x80\x80x y\xE3\x80\x80\xC2\xA0",
     "x y"},
    {"next line and line separator", "\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF",
     "x"},
    {"ogham and en quad to hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x81\x9F",
     "x"},
    {"zero width space is not space", "\xE2\x80\x8Bx\xE2\x80\x8B",
     "\xE2\x80\x8Bx\xE2\x80\x8B"},
    {"invalid byte at the end stays", "abc\xFF\n", "abc\xFF"},
    {"invalid byte at the start stays", " \xFF" "abc", "\xFF" "abc"},
    {"continuation byte alone", "\x80 ", "\x80"},
    {"cut ideographic space is not space", "x\xE3\x80", "x\xE3\x80"},
    {"cut sequence before a space", "x\xE3\x80 ", "x\xE3\x80"},
    {"overlong space is not space", "x\xC0\xA0", "x\xC0\xA0"},
    {"NUL is not space", "\0 x \0"s, "\0 x \0"s},
    {"replacement character is not space", "\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
};

TEST(TrimSpace, TrimsBothEnds) {
  for (const TrimRow& row : kTrimRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TrimSpace(row.in), row.want);
  }
}

// Feeds `in` to a collector whole, then in fragments of 1, 2, 3, ... bytes; each time the
// result must be what trimming the whole input gives, or overflow when that is too long.
void expectCollects(std::string_view in, size_t limit) {
  std::string_view want = TrimSpace(in);
  for (size_t step = 0; step <= in.size(); ++step) {
    SCOPED_TRACE("fragments of " + std::to_string(step));
    OutputCollector c(limit);
    if (step == 0) {
      c.Append(in);
    } else {
      for (size_t i = 0; i < in.size(); i += step) c.Append(in.substr(i, step));
    }
    c.Finish();
    if (want.size() > limit) {
      EXPECT_TRUE(c.overflowed());
      EXPECT_EQ(c.TakeText(), "");
    } else {
      EXPECT_FALSE(c.overflowed());
      EXPECT_EQ(c.TakeText(), want);
    }
  }
}

TEST(OutputCollector, MatchesTrimSpaceWithoutLimit) {
  for (const TrimRow& row : kTrimRows) {
    SCOPED_TRACE(row.name);
    expectCollects(row.in, kMaxMessageBytes);
  }
}

struct LimitRow {
  const char* name;
  std::string in;
};

// With a limit of 5 bytes.
const LimitRow kLimitRows[] = {
    {"exactly the limit", "abcde"},
    {"one over", "abcdef"},
    {"leading space does not count", "\n\n\xE3\x80\x80  abcde"},
    {"trailing space beyond the limit is dropped", "abcde \n\xE3\x80\x80\n"},
    {"trailing ideographic space across the limit", "abcd\xE3\x80\x80"},
    {"inner space beyond the limit counts", "abcde x"},
    {"inner ideographic space across the limit", "ab\xE3\x80\x80x"},
    {"multi-byte character exactly at the limit", "a\xE3\x80\x80x"},
    {"invalid byte beyond the limit", "abcde\xFF"},
    {"cut sequence beyond the limit", "abcde\xE3\x80"},
    {"cut sequence within the limit", "abc\xE3\x80"},
    {"no-break space then text beyond", "abcd\xC2\xA0z"},
    {"long space run then text", "a      b"},
};

TEST(OutputCollector, KeepsAtMostTheLimit) {
  for (const LimitRow& row : kLimitRows) {
    SCOPED_TRACE(row.name);
    expectCollects(row.in, 5);
  }
}

TEST(OutputCollector, BoundsMemoryOnEndlessOutput) {
  OutputCollector c(1000);
  std::string chunk(65536, 'x');
  for (int i = 0; i < 256; ++i) c.Append(chunk);  // 16 MiB
  c.Finish();
  EXPECT_TRUE(c.overflowed());
  EXPECT_EQ(c.TakeText(), "");

  // Trailing white space of any length is dropped without being kept.
  OutputCollector s(1000);
  s.Append(std::string(1000, 'y'));
  std::string spaces(65536, ' ');
  for (int i = 0; i < 256; ++i) s.Append(spaces);
  s.Finish();
  EXPECT_FALSE(s.overflowed());
  std::string text = s.TakeText();
  EXPECT_EQ(text, std::string(1000, 'y'));
  EXPECT_LE(text.capacity(), 4096u);
}

TEST(OutputCollector, MaxMessageFitsOnePacket) {
  // Tag 0x12, a 4-byte varint length, the text.
  EXPECT_EQ(kMaxMessageBytes, 4194299u);
  EXPECT_GE(kMaxMessageBytes, size_t{1} << 21);  // the length needs all 4 varint bytes
  EXPECT_EQ(1 + 4 + kMaxMessageBytes, kMaxPacketBytes);
}

}  // namespace
}  // namespace vorrel::exec
