#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/util/test_util.h"
#include "config/tree_for_test.h"

namespace vorrel::config {
namespace {

std::optional<std::string> noEnv(const std::string&) { return std::nullopt; }

TEST(FormatForPath, MatchesTheLastExtensionWithCase) {
  const struct {
    const char* path;
    std::optional<FileFormat> format;
  } rows[] = {
      {"/etc/vorrel/config.toml", FileFormat::kToml},
      {"config.json", FileFormat::kJson},
      {"c.yaml", FileFormat::kYaml},
      {"c.yml", FileFormat::kYaml},
      {"c.properties", FileFormat::kProperties},
      {"c.props", FileFormat::kProperties},
      {"c.prop", FileFormat::kProperties},
      {"c.hcl", FileFormat::kHcl},
      {"c.tfvars", FileFormat::kHcl},
      {"c.dotenv", FileFormat::kDotenv},
      {"c.env", FileFormat::kDotenv},
      {"c.ini", FileFormat::kIni},
      {"backup.ini.toml", FileFormat::kToml},
      {".toml", FileFormat::kToml},
      {"settings.conf", std::nullopt},
      {"Config.TOML", std::nullopt},
      {"config.Toml", std::nullopt},
      {"config.toml ", std::nullopt},
      {"config.", std::nullopt},
      {"config", std::nullopt},
      {"", std::nullopt},
      {"conf.toml/config", std::nullopt},  // a dot in a folder name is no extension
      {"conf.d/", std::nullopt},
      {"/etc/vorrel/config.toml/", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FormatForPath(row.path), row.format);
  }
}

TEST(ReadWholeFile, ReadsEveryByte) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string bytes("a\0b\xFF\n", 5);
  bytes += std::string(200000, 'x');  // more than one read
  EXPECT_EQ(*ReadWholeFile(dir.WriteFile("f.toml", bytes)), bytes);
  EXPECT_EQ(*ReadWholeFile(dir.WriteFile("empty.toml", "")), "");
}

TEST(ReadWholeFile, Fails) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string big = dir.Path("big.toml");
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxConfigFileSize + 1), 0);  // sparse, so quick to make
  ::close(fd);

  std::string fifo = dir.Path("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.Path("link.toml");
  ASSERT_EQ(::symlink(dir.WriteFile("target", "port = 1").c_str(), link.c_str()), 0);

  EXPECT_EQ(*ReadWholeFile(link), "port = 1");
  EXPECT_FALSE(ReadWholeFile(fifo).ok());  // at once, without waiting for a writer
  auto missing = ReadWholeFile(dir.Path("missing.toml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_FALSE(ReadWholeFile(dir.path()).ok());  // a folder
  EXPECT_FALSE(ReadWholeFile(big).ok());
  dir.WriteFile("x", "port = 1");
  EXPECT_FALSE(ReadWholeFile(dir.Path("x") + std::string("\0.toml", 6)).ok());
}

TEST(ReadConfigFile, DispatchesByExtensionAndLowercasesKeys) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const struct {
    const char* name;
    const char* contents;
    std::vector<std::string_view> path;
    std::string expected;
  } rows[] = {
      {"c.toml", "[TLS]\nCA = \"x\"", {"tls", "ca"}, "text x"},
      {"c.json", R"({"TLS": {"CA": "x"}})", {"tls", "ca"}, "text x"},
      {"c.yaml", "TLS:\n  CA: x\n", {"tls", "ca"}, "text x"},
      {"c.yml", "Port: 1", {"port"}, "int! 1"},
      {"c.ini", "[TLS]\nCA = x\n", {"tls.ca"}, "text x"},
      {"c.properties", "TLS.CA=x\n", {"tls", "ca"}, "text x"},
      {"c.env", "PORT=9000\n", {"port"}, "text 9000"},
      {"c.hcl", "TLS {\n  CA = \"x\"\n}\n", {"tls", "ca"}, "text x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ReadConfigFile(dir.WriteFile(row.name, row.contents), noEnv);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(DescribeAt(*t, row.path), row.expected);
  }
}

TEST(ReadConfigFile, RejectsUnsupportedAndMalformedFiles) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_FALSE(ReadConfigFile(dir.WriteFile("settings.conf", "port = 1"), noEnv).ok());
  EXPECT_FALSE(ReadConfigFile(dir.WriteFile("Config.TOML", "port = 1"), noEnv).ok());
  EXPECT_FALSE(ReadConfigFile(dir.Path("missing.toml"), noEnv).ok());
  EXPECT_FALSE(ReadConfigFile(dir.WriteFile("bad.toml", "port = 1\n[tls\n"), noEnv).ok());
  // A file in one format under another's extension.
  EXPECT_FALSE(ReadConfigFile(dir.WriteFile("toml.json", "port = 1\n"), noEnv).ok());
}

}  // namespace
}  // namespace vorrel::config
