#include "tls/pem.h"

#include <gtest/gtest.h>

namespace vorrel::tls {
namespace {

struct Row {
  const char* name;
  const char* text;
  // Types of the blocks found, in order, and the bytes of the first.
  std::vector<std::string> types;
  std::string first_bytes;
};

TEST(DecodePem, FindsBlocksTheWayTheLoadersNeed) {
  static const Row kRows[] = {
      {"one block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {"A"}, "hello"},
      {"text before and after", "junk\n-----BEGIN A-----\naGk=\n-----END A-----\ntrailer",
       {"A"}, "hi"},
      {"crlf lines", "-----BEGIN A-----\r\naGk=\r\n-----END A-----\r\n", {"A"}, "hi"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A"}, ""},
      {"two blocks", "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\n"
                     "aGk=\n-----END B-----\n", {"A", "B"}, "hi"},
      {"spaces inside base64", "-----BEGIN A-----\naG Vs\tbG8=\n-----END A-----\n", {"A"},
       "hello"},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n", {"A"},
       "hi"},
      {"bad base64 skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\n"
                             "aGk=\n-----END B-----\n", {"B"}, "hi"},
      {"missing padding skipped", "-----BEGIN A-----\naGk\n-----END A-----\n", {}, ""},
      {"end type differs", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}, ""},
      {"text after end line", "-----BEGIN A-----\naGk=\n-----END A----- x\n", {}, ""},
      {"no end line", "-----BEGIN A-----\naGk=\n", {}, ""},
      {"begin line without dashes", "-----BEGIN A\naGk=\n-----END A-----\n", {}, ""},
      {"no pem at all", "hello world", {}, ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::string_view rest = row.text;
    std::vector<std::string> types;
    std::string first;
    while (auto block = DecodePem(&rest)) {
      if (types.empty()) first.assign(block->bytes.begin(), block->bytes.end());
      types.push_back(block->type);
    }
    EXPECT_EQ(types, row.types);
    EXPECT_EQ(first, row.first_bytes);
  }
}

TEST(DecodePem, KeepsHeaders) {
  std::string_view text = "-----BEGIN A-----\nName: value\nOther : x y \n\naGk=\n-----END A-----\n";
  auto block = DecodePem(&text);
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(block->headers.size(), 2u);
  EXPECT_EQ(block->headers[0].first, "Name");
  EXPECT_EQ(block->headers[1].first, "Other");
  EXPECT_EQ(block->headers[1].second, "x y");
  EXPECT_TRUE(text.empty());
}

TEST(EncodePem, WrapsAt64AndDecodesBack) {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::string pem = EncodePem("CERTIFICATE", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u);
  std::string_view rest = pem;
  auto block = DecodePem(&rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->bytes, bytes);
  EXPECT_EQ(EncodePem("A", {'h', 'i'}), "-----BEGIN A-----\naGk=\n-----END A-----\n");
}

}  // namespace
}  // namespace vorrel::tls
