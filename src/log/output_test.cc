#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "log/format.h"
#include "log/logger.h"
#include "log/testing/file_sink.h"

namespace vorrel::log {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1700000000));

// Runs a test body with the local zone set to `tz`, restoring the previous one afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};


Record rec(Level level, std::string message, Fields fields = {}, Clock::time_point t = kT0) {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.time = t;
  return r;
}

struct OutputRow {
  const char* name;
  Record record;
  std::string expected;
};

TEST(InitialOutput, WritesDatePaddedLevelAndSortedFields) {
  ZoneScope zone("UTC");
  const OutputRow rows[] = {
      {"info is right-aligned", rec(Level::kInfo, "hello"),
       "2023/11/14 22:13:20  info hello                    \n"},
      {"error", rec(Level::kError, "unknown flag: --nope"),
       "2023/11/14 22:13:20 error unknown flag: --nope     \n"},
      {"message of 25 characters", rec(Level::kWarn, "abcdefghijklmnopqrstuvwxy"),
       "2023/11/14 22:13:20  warn abcdefghijklmnopqrstuvwxy\n"},
      {"longer message is whole", rec(Level::kDebug, "abcdefghijklmnopqrstuvwxyz0"),
       "2023/11/14 22:13:20 debug abcdefghijklmnopqrstuvwxyz0\n"},
      {"padding counts characters", rec(Level::kInfo, "\xc3\xa9t\xc3\xa9"),
       "2023/11/14 22:13:20  info \xc3\xa9t\xc3\xa9                      \n"},
      {"fields sorted by name",
       rec(Level::kFatal, "m", {{"zeta", "z"}, {"alpha", int64_t{3}}, {"b", true}}),
       "2023/11/14 22:13:20 fatal m                         alpha=3 b=true zeta=z\n"},
  };
  for (const OutputRow& row : rows) {
    SCOPED_TRACE(row.name);
    FileSink sink;
    ASSERT_TRUE(NewInitialOutput(sink.fd())->Write(row.record).ok());
    EXPECT_EQ(sink.Take(), row.expected);
  }
}

TEST(InitialOutput, UsesLocalTime) {
  ZoneScope zone("<+0530>-5:30");
  FileSink sink;
  ASSERT_TRUE(NewInitialOutput(sink.fd())->Write(rec(Level::kInfo, "x")).ok());
  EXPECT_EQ(sink.Take().substr(0, 20), "2023/11/15 03:43:20 ");
}

TEST(TextOutput, WritesColouredLines) {
  const OutputRow rows[] = {
      {"debug", rec(Level::kDebug, "m"), "\x1b[37m DEBUG\x1b[0m[0000] m                        \n"},
      {"info", rec(Level::kInfo, "Starting vorrel on 0.0.0.0:1337"),
       "\x1b[34m  INFO\x1b[0m[0000] Starting vorrel on 0.0.0.0:1337\n"},
      {"warn", rec(Level::kWarn, "w"), "\x1b[33m  WARN\x1b[0m[0000] w                        \n"},
      {"error", rec(Level::kError, "e"), "\x1b[31m ERROR\x1b[0m[0000] e                        \n"},
      {"fatal", rec(Level::kFatal, "f"), "\x1b[31m FATAL\x1b[0m[0000] f                        \n"},
      {"exactly 25 characters then field",
       rec(Level::kInfo, "abcdefghijklmnopqrstuvwxy", {{"context", "command"}}),
       "\x1b[34m  INFO\x1b[0m[0000] abcdefghijklmnopqrstuvwxy \x1b[34mcontext\x1b[0m=command\n"},
      {"fields sorted and coloured",
       rec(Level::kError, "Failed", {{"name", "nginx"}, {"context", "service"}}),
       "\x1b[31m ERROR\x1b[0m[0000] Failed                    \x1b[31mcontext\x1b[0m=service "
       "\x1b[31mname\x1b[0m=nginx\n"},
      {"field kinds", rec(Level::kDebug, "k", {{"a", std::monostate{}}, {"b", 1.5}, {"c", false}}),
       "\x1b[37m DEBUG\x1b[0m[0000] k                         \x1b[37ma\x1b[0m=<nil> "
       "\x1b[37mb\x1b[0m=1.5 \x1b[37mc\x1b[0m=false\n"},
  };
  for (const OutputRow& row : rows) {
    SCOPED_TRACE(row.name);
    FileSink sink;
    ASSERT_TRUE(NewTextOutput(sink.fd(), kT0)->Write(row.record).ok());
    EXPECT_EQ(sink.Take(), row.expected);
  }
}

TEST(TextOutput, EscapesControlCharactersOfMessagesAndValues) {
  const OutputRow rows[] = {
      {"a newline cannot start a forged line",
       rec(Level::kDebug, "Received command: /x\n  INFO[0000] FORGED"),
       "\x1b[37m DEBUG\x1b[0m[0000] Received command: /x\\n  INFO[0000] FORGED\n"},
      {"ESC, NUL, CR, DEL and BEL in a field value",
       rec(Level::kError, "Failed", {{"name", std::string("a\x1b[2Jb\0c\rd\x7f\x07", 12)}}),
       "\x1b[31m ERROR\x1b[0m[0000] Failed                    \x1b[31mname\x1b[0m="
       "a\\x1b[2Jb\\x00c\\rd\\x7f\\x07\n"},
      {"padding counts the escaped form", rec(Level::kInfo, "a\nb"),
       "\x1b[34m  INFO\x1b[0m[0000] a\\nb                     \n"},
      {"C1 controls and stray C1 bytes", rec(Level::kInfo, "\xc2\x9b" "1m \x9b \xff"),
       "\x1b[34m  INFO\x1b[0m[0000] \\u009b1m \\x9b \xff          \n"},
      {"tab, backslashes and other text unchanged",
       rec(Level::kInfo, "t\tb\\n \xc3\xa9 \xe2\x80\xa8", {{"v", "x\\x1by"}}),
       "\x1b[34m  INFO\x1b[0m[0000] t\tb\\n \xc3\xa9 \xe2\x80\xa8" + std::string(17, ' ') + "\x1b[34mv\x1b[0m="
       "x\\x1by\n"},
  };
  for (const OutputRow& row : rows) {
    SCOPED_TRACE(row.name);
    FileSink sink;
    ASSERT_TRUE(NewTextOutput(sink.fd(), kT0)->Write(row.record).ok());
    EXPECT_EQ(sink.Take(), row.expected);
  }
}

TEST(TextOutput, CountsWholeSecondsSinceStart) {
  struct Row {
    Clock::duration elapsed;
    const char* counter;
  };
  const Row rows[] = {
      {0s, "[0000]"},    {999ms, "[0000]"},   {1s, "[0001]"},        {59s, "[0059]"},
      {9999s, "[9999]"}, {10000s, "[10000]"}, {123456s, "[123456]"}, {-5s, "[0000]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.counter);
    FileSink sink;
    ASSERT_TRUE(
        NewTextOutput(sink.fd(), kT0)->Write(rec(Level::kInfo, "m", {}, kT0 + row.elapsed)).ok());
    std::string line = sink.Take();
    EXPECT_EQ(line.substr(15, line.find(']') - 14), row.counter);
  }
}

TEST(TextOutput, StartIsTakenBeforeMain) {
  EXPECT_LE(ProcessStart(), Clock::now());
  EXPECT_GT(ProcessStart(), Clock::now() - std::chrono::hours(1));
}

TEST(TextOutput, IgnoresWriteErrors) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(NewTextOutput(fd, kT0)->Write(rec(Level::kInfo, "m")).ok());
  ::close(fd);
}

TEST(JsonOutput, WritesMembersInOrder) {
  ZoneScope zone("UTC");
  const OutputRow rows[] = {
      {"no fields", rec(Level::kInfo, "m"),
       "{\"fields\":{},\"level\":\"info\",\"timestamp\":\"2023-11-14T22:13:20Z\",\"message\":\"m\"}"
       "\n"},
      {"sorted fields of every kind",
       rec(Level::kDebug, "Received command: ls -l",
           {{"context", "command"},
            {"b", true},
            {"a", int64_t{-7}},
            {"n", std::monostate{}},
            {"f", 2.5}}),
       "{\"fields\":{\"a\":-7,\"b\":true,\"context\":\"command\",\"f\":2.5,\"n\":null},"
       "\"level\":\"debug\",\"timestamp\":\"2023-11-14T22:13:20Z\","
       "\"message\":\"Received command: ls -l\"}\n"},
      {"nanoseconds", rec(Level::kWarn, "m", {}, kT0 + 123456789ns),
       "{\"fields\":{},\"level\":\"warn\",\"timestamp\":\"2023-11-14T22:13:20.123456789Z\","
       "\"message\":\"m\"}\n"},
      {"trailing zeros dropped", rec(Level::kError, "m", {}, kT0 + 500ms),
       "{\"fields\":{},\"level\":\"error\",\"timestamp\":\"2023-11-14T22:13:20.5Z\","
       "\"message\":\"m\"}\n"},
      {"leading zeros kept", rec(Level::kFatal, "m", {}, kT0 + 1us),
       "{\"fields\":{},\"level\":\"fatal\",\"timestamp\":\"2023-11-14T22:13:20.000001Z\","
       "\"message\":\"m\"}\n"},
      {"escapes",
       rec(Level::kInfo, "<a> & \"q\" \\ \n\t\x01\x7f \xe2\x80\xa8\xe2\x80\xa9 \xff \xc3\xa9"),
       "{\"fields\":{},\"level\":\"info\",\"timestamp\":\"2023-11-14T22:13:20Z\",\"message\":"
       "\"\\u003ca\\u003e \\u0026 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f \\u2028\\u2029 \\ufffd "
       "\xc3\xa9\"}\n"},
      {"escaped field names", rec(Level::kInfo, "m", {{"<k>", "\xc0\xaf"}}),
       "{\"fields\":{\"\\u003ck\\u003e\":\"\\ufffd\\ufffd\"},\"level\":\"info\","
       "\"timestamp\":\"2023-11-14T22:13:20Z\",\"message\":\"m\"}\n"},
  };
  for (const OutputRow& row : rows) {
    SCOPED_TRACE(row.name);
    FileSink sink;
    ASSERT_TRUE(NewJsonOutput(sink.fd())->Write(row.record).ok());
    EXPECT_EQ(sink.Take(), row.expected);
  }
}

TEST(JsonOutput, WritesLocalOffset) {
  ZoneScope zone("<-0330>3:30");
  FileSink sink;
  ASSERT_TRUE(NewJsonOutput(sink.fd())->Write(rec(Level::kInfo, "m", {}, kT0 + 10ms)).ok());
  EXPECT_EQ(sink.Take(),
            "{\"fields\":{},\"level\":\"info\",\"timestamp\":\"2023-11-14T18:43:20.01-03:30\","
            "\"message\":\"m\"}\n");
}

TEST(JsonOutput, NumbersUseShortestForm) {
  struct Row {
    double v;
    const char* json;
  };
  const Row rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Result<std::string> got = FormatFloatJson(row.v);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, row.json);
  }
}

TEST(JsonOutput, UnrepresentableValueCostsOnlyItsRecord) {
  ZoneScope zone("UTC");
  FileSink sink;
  std::unique_ptr<Output> out = NewJsonOutput(sink.fd());
  Status st = out->Write(rec(Level::kInfo, "m", {{"x", std::nan("")}}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(out->Write(rec(Level::kInfo, "m", {{"x", HUGE_VAL}})).error().text(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(sink.Take(), "");
  ASSERT_TRUE(out->Write(rec(Level::kInfo, "next")).ok());
  EXPECT_NE(sink.Take().find("\"message\":\"next\""), std::string::npos);
}

TEST(JsonOutput, RemembersFailedWrite) {
  ZoneScope zone("UTC");
  FileSink sink;
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  int fd = ::dup(full);
  std::unique_ptr<Output> out = NewJsonOutput(fd);
  Status first = out->Write(rec(Level::kInfo, "a"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "write fd " + std::to_string(fd) + ": no space left on device");
  // The descriptor now leads to a working file, but the output stays failed.
  ASSERT_EQ(::dup2(sink.fd(), fd), fd);
  Status second = out->Write(rec(Level::kInfo, "b"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_EQ(sink.Take(), "");
  ::close(fd);
  ::close(full);
}

TEST(Outputs, ConcurrentLinesNeverMix) {
  struct Kind {
    const char* name;
    std::function<std::unique_ptr<Output>(int)> make;
    std::regex line;
  };
  const Kind kinds[] = {
      {"initial", [](int fd) { return NewInitialOutput(fd); },
       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  info thread [01] line \d+ +k=v+)")},
      {"text", [](int fd) { return NewTextOutput(fd, kT0); },
       std::regex("\x1b\\[34m  INFO\x1b\\[0m\\[\\d{4,}\\] thread [01] line \\d+ +"
                  " \x1b\\[34mk\x1b\\[0m=v+")},
      {"json", [](int fd) { return NewJsonOutput(fd); },
       std::regex(
           R"(\{"fields":\{"k":"v+"\},"level":"info","timestamp":"[^"]+","message":"thread [01] line \d+"\})")},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    FileSink sink;
    std::unique_ptr<Output> out = kind.make(sink.fd());
    constexpr int kLines = 300;
    auto writer = [&](int id) {
      for (int i = 0; i < kLines; ++i) {
        // Long values make partial interleaving likely if lines were written in pieces.
        Record r = rec(Level::kInfo, "thread " + std::to_string(id) + " line " + std::to_string(i),
                       {{"k", std::string(256, 'v')}}, Clock::now());
        ASSERT_TRUE(out->Write(r).ok());
      }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    std::string all = sink.Take();
    size_t count = 0;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      std::string line = all.substr(pos, nl - pos);
      ASSERT_TRUE(std::regex_match(line, kind.line)) << line.substr(0, 120);
      ++count;
      pos = nl + 1;
    }
    EXPECT_EQ(count, 2u * kLines);
  }
}

}  // namespace
}  // namespace vorrel::log
