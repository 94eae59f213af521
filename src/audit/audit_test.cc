#include "audit/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/capture_output.h"
#include "tests/util/test_util.h"

namespace vorrel::audit {
namespace {

using namespace std::chrono_literals;

log::CaptureOutput* g_capture = nullptr;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto capture = std::make_unique<log::CaptureOutput>();
    g_capture = capture.get();
    log::SetOutput(std::move(capture));
  }
};

[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 2023-11-14 22:13:20.000000042 UTC.
const std::chrono::system_clock::time_point kT0 =
    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
    std::chrono::nanoseconds(42);

TEST(AuditLine, WritesTheFieldsInOrder) {
  const auto start = std::chrono::steady_clock::time_point(10s);
  Record ok;
  ok.time = kT0;
  ok.started = start;
  ok.peer = "10.0.0.5:40422";
  ok.identity = "ops-alice";
  ok.fingerprint = std::string(64, 'a');
  ok.method = "RunCommand";
  ok.program = "/usr/bin/df";
  ok.args = std::vector<std::string>{"-h", "/"};
  ok.exit_status = 0;
  ok.bytes_in = 31;
  ok.bytes_out = 512;

  Record error = ok;
  error.outcome = Outcome::kError;
  error.code = 0;
  error.error = "exit status 3";
  error.exit_status = 3;

  Record abandoned = ok;
  abandoned.outcome = Outcome::kError;
  abandoned.code = 1;
  abandoned.error = "context canceled";
  abandoned.exit_status.reset();

  Record denied;
  denied.time = kT0;
  denied.started = start;
  denied.peer = "[::1]:5000";
  denied.identity = "monitor";
  denied.fingerprint = std::string(64, 'b');
  denied.method = "ServiceStop";
  denied.unit = "sshd";
  denied.outcome = Outcome::kDenied;
  denied.code = 7;
  denied.error = "permission denied: ServiceStop: method not allowed for cn:monitor";
  denied.bytes_in = 6;

  Record refused;
  refused.time = kT0;
  refused.started = start;
  refused.peer = "192.0.2.1:1234";
  refused.outcome = Outcome::kRefused;
  refused.error = "tls handshake: certificate revoked";

  Record file;
  file.time = kT0;
  file.started = start;
  file.peer = "127.0.0.1:9";
  file.method = "GetFile";
  file.path = "/etc/\xff\n";

  const std::string prefix = "{\"time\":\"2023-11-14T22:13:20.000000042Z\",";
  struct Row {
    const char* name;
    const Record* record;
    std::string line;
  };
  const Row rows[] = {
      {"ok", &ok,
       prefix + "\"peer\":\"10.0.0.5:40422\",\"identity\":\"ops-alice\",\"fingerprint\":\"" +
           std::string(64, 'a') +
           "\",\"method\":\"RunCommand\",\"program\":\"/usr/bin/df\",\"args\":[\"-h\",\"/\"],"
           "\"outcome\":\"ok\",\"code\":0,\"exit_status\":0,\"bytes_in\":31,\"bytes_out\":512,"
           "\"duration_ms\":1.5}\n"},
      {"error", &error,
       prefix + "\"peer\":\"10.0.0.5:40422\",\"identity\":\"ops-alice\",\"fingerprint\":\"" +
           std::string(64, 'a') +
           "\",\"method\":\"RunCommand\",\"program\":\"/usr/bin/df\",\"args\":[\"-h\",\"/\"],"
           "\"outcome\":\"error\",\"code\":0,\"error\":\"exit status 3\",\"exit_status\":3,"
           "\"bytes_in\":31,\"bytes_out\":512,\"duration_ms\":1.5}\n"},
      {"abandoned", &abandoned,
       prefix + "\"peer\":\"10.0.0.5:40422\",\"identity\":\"ops-alice\",\"fingerprint\":\"" +
           std::string(64, 'a') +
           "\",\"method\":\"RunCommand\",\"program\":\"/usr/bin/df\",\"args\":[\"-h\",\"/\"],"
           "\"outcome\":\"error\",\"code\":1,\"error\":\"context canceled\",\"bytes_in\":31,"
           "\"bytes_out\":512,\"duration_ms\":1.5}\n"},
      {"denied", &denied,
       prefix + "\"peer\":\"[::1]:5000\",\"identity\":\"monitor\",\"fingerprint\":\"" +
           std::string(64, 'b') +
           "\",\"method\":\"ServiceStop\",\"unit\":\"sshd\",\"outcome\":\"denied\",\"code\":7,"
           "\"error\":\"permission denied: ServiceStop: method not allowed for cn:monitor\","
           "\"bytes_in\":6,\"bytes_out\":0,\"duration_ms\":1.5}\n"},
      {"refused handshake", &refused,
       prefix +
           "\"peer\":\"192.0.2.1:1234\",\"identity\":\"\",\"fingerprint\":\"\",\"method\":\"\","
           "\"outcome\":\"refused\",\"code\":0,\"error\":\"tls handshake: certificate revoked\","
           "\"bytes_in\":0,\"bytes_out\":0,\"duration_ms\":1.5}\n"},
      {"path with bytes that are not UTF-8", &file,
       prefix +
           "\"peer\":\"127.0.0.1:9\",\"identity\":\"\",\"fingerprint\":\"\",\"method\":\"GetFile\","
           "\"path\":\"/etc/\\ufffd\\n\",\"outcome\":\"ok\",\"code\":0,\"bytes_in\":0,"
           "\"bytes_out\":0,\"duration_ms\":1.5}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatLine(*row.record, start + 1500us), row.line);
  }
}

TEST(AuditLog, AppendsLinesAndReopensAMovedFile) {
  testing::TempDir dir;
  const std::string path = dir.Path("audit.log");
  AuditLog log(path);
  ASSERT_TRUE(log.Available().ok());
  Record r;
  r.method = "Info";
  ASSERT_TRUE(log.Write(r).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // As logrotate does: move the file away; the next line starts a new file at the path.
  ASSERT_EQ(::rename(path.c_str(), dir.Path("audit.log.1").c_str()), 0);
  r.method = "CPUusage";
  ASSERT_TRUE(log.Write(r).ok());
  r.method = "ServiceStatus";
  ASSERT_TRUE(log.Write(r).ok());

  auto old_lines = lines(dir.Path("audit.log.1"));
  auto new_lines = lines(path);
  ASSERT_EQ(old_lines.size(), 1u);
  ASSERT_EQ(new_lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(old_lines[0])["method"], "Info");
  EXPECT_EQ(nlohmann::json::parse(new_lines[0])["method"], "CPUusage");
  EXPECT_EQ(nlohmann::json::parse(new_lines[1])["method"], "ServiceStatus");

  // A deleted file is made again too.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(log.Write(r).ok());
  EXPECT_EQ(lines(path).size(), 1u);
}

TEST(AuditLog, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  AuditLog log(dir.Path("audit.log"));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      Record r;
      r.method = "RunCommand";
      r.program = "/bin/echo";
      r.args = std::vector<std::string>(20, "thread" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(log.Write(r).ok());
    });
  }
  for (auto& th : threads) th.join();
  auto all = lines(dir.Path("audit.log"));
  ASSERT_EQ(all.size(), size_t{kThreads * kLines});
  for (const std::string& line : all) {
    auto parsed = nlohmann::json::parse(line);
    ASSERT_EQ(parsed["args"].size(), 20u);
  }
}

TEST(AuditLog, UnwritableFileRefusesCallsAndLogsOnce) {
  (void)g_capture->Take();
  AuditLog log("/dev/full");
  ASSERT_TRUE(log.Available().ok());
  Record r;
  r.method = "Info";
  for (int i = 0; i < 3; ++i) {
    Status st = log.Write(r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "audit unavailable: write /dev/full: no space left on device");
    EXPECT_EQ(st.error().Code(), kAuditUnavailableCode);
  }
  Status st = log.Available();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "audit unavailable: write /dev/full: no space left on device");

  auto records = g_capture->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].message, "Audit file cannot be written, calls are refused");
  EXPECT_EQ(std::get<std::string>(records[0].fields["path"]), "/dev/full");
}

TEST(AuditLog, FileThatCannotBeOpenedRecoversWhenItCan) {
  testing::TempDir dir;
  const std::string path = dir.Path("sub/audit.log");
  (void)g_capture->Take();
  AuditLog log(path);
  Status st = log.Available();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "audit unavailable: open " + path + ": no such file or directory");

  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);
  Record r;
  ASSERT_TRUE(log.Write(r).ok());
  EXPECT_TRUE(log.Available().ok());
  EXPECT_EQ(lines(path).size(), 1u);
  auto records = g_capture->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[1].level, log::Level::kInfo);
  EXPECT_EQ(records[1].message, "Audit file written again, calls are served");
}

}  // namespace
}  // namespace vorrel::audit
