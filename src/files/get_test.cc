#include "files/get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/util/test_util.h"
#include "tls/sha256.h"

namespace vorrel::files {
namespace {

class FileGetTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FileGetTest, GivesFactsContentInPiecesAndDigest) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content += char('a' + i % 26);
  const std::string path = dir_.WriteFile("data", content);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  Result<std::unique_ptr<FileGet>> get = FileGet::Open(path, 0);
  ASSERT_TRUE(get.ok()) << get.error().text();
  const FileFacts& f = (*get)->facts();
  EXPECT_EQ(f.size, content.size());
  EXPECT_EQ(f.mode, 0640u);
  EXPECT_EQ(f.uid, ::geteuid());
  EXPECT_EQ(f.gid, ::getegid());
  if (::geteuid() == 0) {
    EXPECT_EQ(f.owner, "root");
    EXPECT_EQ(f.group, "root");
  }
  EXPECT_EQ(f.mtime_ns, 1700000000123456789);
  std::string got;
  for (;;) {
    Result<std::string_view> piece = (*get)->Next();
    ASSERT_TRUE(piece.ok()) << piece.error().text();
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), kGetChunkSize);
    got += *piece;
  }
  EXPECT_EQ(got, content);
  Result<std::string> digest = (*get)->Sha256();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, *tls::Sha256Of(content));
}

TEST_F(FileGetTest, RefusesAtOnceWhatIsNotARegularFileWithinTheBound) {
  const std::string d = dir_.path();
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string at_bound = dir_.WriteFile("ten", "0123456789");
  const std::string big = dir_.WriteFile("big", "");
  ASSERT_EQ(::truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
  ASSERT_TRUE(FileGet::Open(at_bound, 10).ok());
  ASSERT_TRUE(FileGet::Open(dir_.WriteFile("at-default", ""), 0).ok());
  struct Case {
    std::string path;
    uint64_t max;
    std::string error;
  };
  const Case kCases[] = {
      {d + "/missing", 0, "open " + d + "/missing: no such file or directory"},
      {fifo, 0, "read " + fifo + ": not a regular file"},
      {"/dev/null", 0, "read /dev/null: not a regular file"},
      {d, 0, "read " + d + ": is a directory"},
      {at_bound, 9, "read " + at_bound + ": larger than 9 bytes"},
      {big, 0, "read " + big + ": larger than 64 MiB"},
      {"relative", 0, "open relative: path is not absolute"},
      {d + "/../x", 0, "open " + d + "/../x: path has a \"..\" element"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Result<std::unique_ptr<FileGet>> get = FileGet::Open(c.path, c.max);
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().text(), c.error);
  }
}

}  // namespace
}  // namespace vorrel::files
