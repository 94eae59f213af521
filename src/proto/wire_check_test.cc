#include "proto/wire_check.h"

#include <gtest/gtest.h>

#include "proto/records.h"
#include "proto/test_bytes.h"

namespace vorrel {
namespace {

using testing::Bytes;

struct Row {
  const char* name;
  std::string bytes;
  WireProblem structure;  // with no message type
  WireProblem as_request;  // as a CommandRequest
};

const Row kRows[] = {
    {"empty", "", WireProblem::kNone, WireProblem::kNone},
    {"two fields", Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x00}), WireProblem::kNone,
     WireProblem::kNone},
    {"bad name", Bytes({0x0A, 0x01, 0xFF}), WireProblem::kNone, WireProblem::kInvalidUtf8},
    {"bad arg", Bytes({0x12, 0x01, 0xFF}), WireProblem::kNone, WireProblem::kInvalidUtf8},
    {"bad bytes in unknown field", Bytes({0x1A, 0x01, 0xFF}), WireProblem::kNone,
     WireProblem::kNone},
    {"bad bytes inside a group on field 1", Bytes({0x0B, 0x0A, 0x01, 0xFF, 0x0C}),
     WireProblem::kNone, WireProblem::kNone},
    {"bad name, then cut", Bytes({0x0A, 0x01, 0xFF, 0x0A}), WireProblem::kMalformed,
     WireProblem::kInvalidUtf8},
    {"cut, nothing else", Bytes({0x0A, 0x01}), WireProblem::kMalformed, WireProblem::kMalformed},
    {"wire type 6, then bad name", Bytes({0x0E, 0x0A, 0x01, 0xFF}), WireProblem::kMalformed,
     WireProblem::kMalformed},
    {"nested groups", Bytes({0x1B, 0x23, 0x24, 0x1C}), WireProblem::kNone, WireProblem::kNone},
    {"crossed groups", Bytes({0x1B, 0x23, 0x1C, 0x24}), WireProblem::kMalformed,
     WireProblem::kMalformed},
};

TEST(FindWireProblem, FindsTheFirstProblem) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FindWireProblem(row.bytes, nullptr), row.structure);
    EXPECT_EQ(FindWireProblem(row.bytes, CommandRequest::descriptor()), row.as_request);
  }
}

struct Utf8Row {
  const char* name;
  std::string bytes;
  bool valid;
};

const Utf8Row kUtf8[] = {
    {"empty", "", true},
    {"ASCII word and tail", "0123456789abcdefXYZ", true},
    {"two-byte form after a word", "01234567\xC3\xA9", true},
    {"three-byte form inside a word", "0123\xE2\x82\xAC" "0123456789", true},
    {"four-byte form", "\xF0\x9F\x98\x80", true},
    {"U+FFFD itself", "\xEF\xBF\xBD", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"stray byte after a word", "01234567\xFF", false},
    {"stray byte late in a long run", std::string(1000, 'a') + "\x80" + std::string(9, 'a'), false},
    {"overlong NUL", "\xC0\x80", false},
    {"overlong three-byte", "\xE0\x9F\xBF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"five-byte form", "\xF8\x88\x80\x80\x80", false},
    {"cut short at the end", "abc\xE2\x82", false},
};

TEST(IsUtf8, AgreesWithTheParser) {
  for (const Utf8Row& row : kUtf8) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsUtf8(row.bytes), row.valid);
    // The library's parser is the reference: a name field with these bytes parses exactly
    // when they are valid.
    std::string payload = Bytes({0x0A});
    payload += static_cast<char>(0x80 | (row.bytes.size() & 0x7F));
    payload += static_cast<char>(row.bytes.size() >> 7);
    payload += row.bytes;
    CommandRequest req;
    EXPECT_EQ(req.ParseFromString(payload), row.valid);
  }
}

}  // namespace
}  // namespace vorrel
