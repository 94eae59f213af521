#include "tests/util/test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorrel::testing {
namespace {

TEST(RunProgram, CollectsBothOutputsAndExitStatus) {
  Result<RunResult> r = RunProgram({"sh", "-c", "printf 'a\\0b'; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->out, std::string("a\0b", 3));
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProgram, UsesGivenEnvironmentDirectoryAndInput) {
  TempDir dir;
  RunOptions o({"/bin/sh", "-c", "echo \"$FOO\"; pwd; cat"});
  o.env = std::vector<std::string>{"FOO=bar"};
  o.cwd = dir.path();
  o.stdin_data = "input";
  Result<RunResult> r = RunProgram(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->out, "bar\n" + dir.path() + "\ninput");
}

TEST(RunProgram, KillsProgramAfterTimeout) {
  RunOptions o({"sleep", "30"});
  o.timeout = Duration(100);
  Result<RunResult> r = RunProgram(o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST(RunProgram, FailsForMissingProgram) {
  EXPECT_FALSE(RunProgram({"/nonexistent/program"}).ok());
}

TEST(Process, ReadsLinesAndIsStoppedByPid) {
  Result<std::unique_ptr<Process>> p =
      Process::Start(RunOptions({"sh", "-c", "echo one; echo two >&2; echo three; exec sleep 30"}));
  ASSERT_TRUE(p.ok());
  Process& proc = **p;
  EXPECT_GT(proc.pid(), 0);
  EXPECT_EQ(proc.ReadLine(Process::Stream::kOut, Duration(5000)), "one");
  EXPECT_EQ(proc.ReadLine(Process::Stream::kOut, Duration(5000)), "three");
  EXPECT_TRUE(proc.WaitForOutput(Process::Stream::kErr, "two", Duration(5000)));
  EXPECT_FALSE(proc.Wait(Duration(50)).has_value());
  proc.Kill(SIGTERM);
  std::optional<ExitStatus> st = proc.Wait(Duration(5000));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(Process, ReportsExitAndEndOfOutput) {
  Result<std::unique_ptr<Process>> p = Process::Start(RunOptions({"sh", "-c", "echo done"}));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->WaitForOutput(Process::Stream::kOut, "never", Duration(5000)));
  std::optional<ExitStatus> st = (*p)->Wait(Duration(5000));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ((*p)->Output(Process::Stream::kOut), "done\n");
}

TEST(TempDir, RemovesItsTreeOnDestruction) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    dir.WriteFile("f", "x");
    ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);
    dir.WriteFile("sub/g", "y");
    struct stat st;
    EXPECT_EQ(::stat(dir.Path("sub/g").c_str(), &st), 0);
  }
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(WaitFor, ReturnsTrueOnceConditionHolds) {
  int n = 0;
  EXPECT_TRUE(WaitFor([&] { return ++n >= 3; }, Duration(5000)));
  EXPECT_FALSE(WaitFor([] { return false; }, Duration(20)));
}

TEST(VorrelBinary, NamesAnExecutable) {
  EXPECT_EQ(::access(VorrelBinary().c_str(), X_OK), 0) << VorrelBinary();
}

}  // namespace
}  // namespace vorrel::testing
