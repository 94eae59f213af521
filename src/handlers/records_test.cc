#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "handlers/agent.h"
#include "proto/codec.h"

namespace vorrel::handlers {
namespace {

// OnlyBytesField takes a record as its one bytes field exactly when the codec would read the
// record as that field alone; everything else is left to the codec.
TEST(OnlyBytesField, TakesExactlyTheRecordsTheCodecReadsAsTheOneField) {
  const std::string big(300, 'b');
  struct Row {
    std::string record;
    bool taken;
  };
  const Row rows[] = {
      {std::string("\x12\x00", 2), true},
      {"\x12\x03" "abc", true},
      {"\x12\xAC\x02" + big, true},
      // A length in a longer form than needed, a second field, a field cut short, bytes
      // beyond the field, another field number, an empty record.
      {std::string("\x12\x83\x00", 3) + "abc", false},
      {"\x12\x01" "a" "\x12\x01" "b", false},
      {"\x12\x05" "abc", false},
      {"\x12\x01" "ab", false},
      {"\x0A\x03" "abc", false},
      {"", false},
  };
  const VorrelEncoding codec;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.record));
    std::string_view bytes;
    ASSERT_EQ(OnlyBytesField(row.record, 0x12, &bytes), row.taken);
    if (!row.taken) continue;
    ExecRequest request;
    ASSERT_TRUE(codec.Unmarshal(row.record, request).ok());
    ASSERT_EQ(request.kind_case(), ExecRequest::kStdin);
    EXPECT_EQ(bytes, request.stdin());
    EXPECT_EQ(bytes.data() + bytes.size(), row.record.data() + row.record.size());
  }
}

}  // namespace
}  // namespace vorrel::handlers
