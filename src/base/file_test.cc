#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vorrel {
namespace {

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string sized(const std::string& name, off_t size) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "";
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  std::string dir_;
};

TEST_F(ReadRegularFileTest, ReadsRegularFilesUpToTheBoundAndNothingElse) {
  const std::string text = dir_ + "/text";
  std::ofstream(text) << "a = 1\n";
  const std::string at_bound = sized("at-bound", off_t{1} << 20);
  const std::string over = sized("over", (off_t{1} << 20) + 1);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  Result<std::string> r = ReadRegularFile(text, 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "a = 1\n");
  r = ReadRegularFile(at_bound, 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), size_t{1} << 20);

  struct Case {
    std::string path, error;
  };
  const Case kCases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
      {dir_, "read " + dir_ + ": is a directory"},
      // Neither waits for a writer nor reads without end.
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {over, "read " + over + ": larger than 1 MiB"},
      {text + std::string(1, '\0') + "x", "open \"" + text + "\\x00x\": bad name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    r = ReadRegularFile(c.path, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(ReadRegularFileTest, RegularFileRefusesAtOpenAndStopsAFileThatGrewAtTheBound) {
  const std::string path = dir_ + "/grows";
  std::ofstream(path) << "0123456789";
  Result<RegularFile> over = RegularFile::Open(path, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "read " + path + ": larger than 9 bytes");

  Result<RegularFile> file = RegularFile::Open(path, 10);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->stat().st_size, 10);
  EXPECT_TRUE(S_ISREG(file->stat().st_mode));
  std::ofstream(path, std::ios::app) << "x";
  char buf[4];
  std::string got;
  Result<size_t> n = size_t{0};
  while ((n = file->Read(buf, sizeof buf)).ok() && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "read " + path + ": larger than 10 bytes");
  EXPECT_EQ(got, "01234567");
}

}  // namespace
}  // namespace vorrel
