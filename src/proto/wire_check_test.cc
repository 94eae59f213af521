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

}  // namespace
}  // namespace vorrel
