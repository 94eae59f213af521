#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>

#include "log/format.h"
#include "log/testing/file_sink.h"

namespace vorrel::log {
namespace {

TEST(ParseLevel, AcceptsExactNames) {
  struct Row {
    const char* text;
    Level level;
  };
  const Row rows[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"error", Level::kError}, {"fatal", Level::kFatal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<Level> l = ParseLevel(row.text);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l, row.level);
  }
}

TEST(ParseLevel, RejectsEverythingElse) {
  for (const char* text :
       {"", "verbose", "Info", "WARNING", " info", "info ", "panic", "trace", "invalid", "err"}) {
    SCOPED_TRACE(text);
    Result<Level> l = ParseLevel(text);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text(), "invalid level");
  }
  EXPECT_EQ(static_cast<int>(Level::kInvalid), -1);
  EXPECT_EQ(LevelName(Level::kInvalid), "invalid");
}

TEST(Sprintf, FillsVerbs) {
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {"plain", Sprintf("no verbs", {}), "no verbs"},
      {"s and v", Sprintf("%s=%v", {std::string("a"), int64_t{5}}), "a=5"},
      {"d", Sprintf("%d", {int64_t{-12}}), "-12"},
      {"q", Sprintf("%q", {std::string("a\"b\n")}), "\"a\\\"b\\n\""},
      {"percent", Sprintf("100%%", {}), "100%"},
      {"missing", Sprintf("%s and %s", {std::string("x")}), "x and %!s(MISSING)"},
      {"extra", Sprintf("%s", {std::string("x"), int64_t{1}}), "x%!(EXTRA 1)"},
      {"bool and nil", Sprintf("%v %v", {true, std::monostate{}}), "true <nil>"},
      {"couldn't parse",
       Sprintf("couldn't parse log level: %s (%s)",
               {std::string("invalid level"), std::string("\"x\"")}),
       "couldn't parse log level: invalid level (\"x\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(PlainText, FloatsUseShortestForm) {
  struct Row {
    double v;
    const char* text;
  };
  const Row rows[] = {
      {1.5, "1.5"},       {100000, "100000"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0, "0"},       {-2.25, "-2.25"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(PlainText(row.v), row.text);
  }
}

// Captures what the process-wide logger writes, through a JSON output on a temporary file.
class GlobalLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput(NewJsonOutput(sink_.fd()));
    SetLevel(Level::kInfo);
  }
  void TearDown() override {
    SetOutput(NewInitialOutput(2));
    SetLevel(Level::kInfo);
  }
  std::string Take() { return sink_.Take(); }
  // The lines written, each without its timestamp member.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string all = Take();
    static const std::regex ts(R"("timestamp":"[^"]*",)");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      lines.push_back(std::regex_replace(all.substr(pos, nl - pos), ts, ""));
      pos = nl + 1;
    }
    return lines;
  }
  FileSink sink_;
};

TEST_F(GlobalLoggerTest, DropsRecordsBelowLevel) {
  Debug("hidden");
  Info("shown");
  SetLevel(Level::kError);
  Warn("hidden too");
  Error("error shown");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{R"({"fields":{},"level":"info","message":"shown"})",
                                      R"({"fields":{},"level":"error","message":"error shown"})"}));
}

TEST_F(GlobalLoggerTest, LaterFieldSetsReplaceEarlierValues) {
  Entry e = WithFields({{"context", "command"}, {"a", "1"}});
  e.WithFields({{"a", "2"}, {"name", "ls"}}).Info("m");
  e.Warnf("Received command: %s %s", "ls", "-l");
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          R"({"fields":{"a":"2","context":"command","name":"ls"},"level":"info","message":"m"})",
          R"({"fields":{"a":"1","context":"command"},"level":"warn","message":"Received command: ls -l"})"}));
}

TEST_F(GlobalLoggerTest, FormattedOperationsFillArguments) {
  Infof("Starting vorrel on %s", std::string("0.0.0.0:1337"));
  Warnf("Couldn't read config at \"%s\", starting with default settings", "");
  Errorf("%d %q %v", 42, "x", 1.5);
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          R"({"fields":{},"level":"info","message":"Starting vorrel on 0.0.0.0:1337"})",
          R"({"fields":{},"level":"warn","message":"Couldn't read config at \"\", starting with default settings"})",
          R"({"fields":{},"level":"error","message":"42 \"x\" 1.5"})"}));
}

TEST_F(GlobalLoggerTest, OutputErrorsGoToStandardError) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  SetOutput(NewJsonOutput(full));
  // Capture standard error in a temporary file for the duration of two records.
  char path[] = "/tmp/vorrel-stderr-XXXXXX";
  int cap = ::mkstemp(path);
  ::unlink(path);
  int saved = ::dup(2);
  ::dup2(cap, 2);
  Info("lost");
  Info("lost too");
  ::dup2(saved, 2);
  ::close(saved);
  std::string err;
  char buf[4096];
  ssize_t n;
  off_t pos = 0;
  while ((n = ::pread(cap, buf, sizeof buf, pos)) > 0) {
    err.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  ::close(cap);
  ::close(full);
  std::string line =
      "error logging: write fd " + std::to_string(full) + ": no space left on device";
  std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + line + "\n" +
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + line + "\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
}

TEST(FatalDeathTest, WritesRecordAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLevel(Level::kFatal);
        WithFields({{"k", "v"}}).Fatalf("boom %s", "now");
      },
      ::testing::ExitedWithCode(1),
      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] fatal boom now                  k=v");
  EXPECT_EXIT(Fatal("plain"), ::testing::ExitedWithCode(1), "fatal plain");
}

}  // namespace
}  // namespace vorrel::log
