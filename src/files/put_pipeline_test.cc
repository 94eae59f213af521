#include "files/put_pipeline.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/test_util.h"
#include "tls/sha256.h"

namespace vorrel::files {
namespace {

PutOrder orderFor(const std::string& path, std::string_view content) {
  PutOrder order;
  order.path = path;
  order.mode = 0644;
  order.size = content.size();
  order.sha256 = *tls::Sha256Of(content);
  return order;
}

std::string content() {
  std::string c;
  for (int i = 0; i < 3000000; ++i) c += static_cast<char>(i * 31 >> 3);
  return c;
}

TEST(PutPipeline, WritesThePiecesInOrder) {
  testing::TempDir dir;
  const std::string path = dir.Path("f");
  const std::string c = content();
  Result<std::unique_ptr<FilePut>> put = FilePut::Start(orderFor(path, c));
  ASSERT_TRUE(put.ok()) << put.error().text();
  Result<std::unique_ptr<PutPipeline>> pipeline = PutPipeline::Start(**put);
  ASSERT_TRUE(pipeline.ok());
  for (size_t at = 0; at < c.size(); at += 32768) {
    ASSERT_TRUE((*pipeline)->Write(c.substr(at, 32768)).ok());
  }
  Result<PutOutcome> r = (*pipeline)->Finish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, PutOutcome::kChanged);
  EXPECT_EQ(testing::ReadWholeFile(path), c);
  EXPECT_EQ(testing::FolderEntries(dir.path()).size(), 1u);
}

TEST(PutPipeline, PiecesTakenFromWithinTheirBuffersAndBuffersComeBack) {
  testing::TempDir dir;
  const std::string path = dir.Path("f");
  const std::string c = content();
  Result<std::unique_ptr<FilePut>> put = FilePut::Start(orderFor(path, c));
  ASSERT_TRUE(put.ok()) << put.error().text();
  Result<std::unique_ptr<PutPipeline>> pipeline = PutPipeline::Start(**put);
  ASSERT_TRUE(pipeline.ok());
  // Each piece behind a header of its own, as a received record carries it.
  auto record = [&](std::string buf, size_t at) {
    buf.assign("header");
    buf.append(c, at, 32768);
    return buf;
  };
  size_t at = 0;
  for (size_t i = 0; i < PutPipeline::kBatch; ++i, at += 32768) {
    ASSERT_TRUE((*pipeline)->Write(record(std::string(), at), 6).ok());
  }
  // Once the writer has written the first batch, its buffers come back emptied.
  std::string spare;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        spare = (*pipeline)->Spare();
        return spare.capacity() >= 32768;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(spare.empty());
  for (; at < c.size(); at += 32768) {
    ASSERT_TRUE((*pipeline)->Write(record(std::move(spare), at), 6).ok());
    spare = (*pipeline)->Spare();
  }
  Result<PutOutcome> r = (*pipeline)->Finish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(testing::ReadWholeFile(path), c);
}

TEST(PutPipeline, ReportsTheWritersFailureAndAbandonsCleanly) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("f", "old");
  const std::string c = content();
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "failed" : "abandoned");
    PutOrder order = orderFor(path, c);
    // Too long by a piece when the content is sent whole.
    order.size = finish ? c.size() - 32768 : c.size();
    Result<std::unique_ptr<FilePut>> put = FilePut::Start(order);
    ASSERT_TRUE(put.ok());
    Result<std::unique_ptr<PutPipeline>> pipeline = PutPipeline::Start(**put);
    ASSERT_TRUE(pipeline.ok());
    Status written = OkStatus();
    const size_t end = finish ? c.size() : c.size() / 2;
    for (size_t at = 0; at < end && written.ok(); at += 32768) {
      written = (*pipeline)->Write(c.substr(at, 32768));
    }
    if (finish) {
      // The failure shows on a later Write or on Finish, whichever comes first.
      Error err = written.ok() ? (*pipeline)->Finish().error() : written.error();
      EXPECT_EQ(err.text(), "put " + path + ": content is longer than the announced " +
                                std::to_string(order.size) + " bytes");
      EXPECT_FALSE((*pipeline)->Write("x").ok());
    }
    pipeline->reset();
    put->reset();
    EXPECT_EQ(testing::ReadWholeFile(path), "old");
    EXPECT_EQ(testing::FolderEntries(dir.path()).size(), 1u);
  }
}

}  // namespace
}  // namespace vorrel::files
