#include "exec/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "exec/output.h"
#include "log/logger.h"
#include "log/testing/capture_output.h"

namespace vorrel::exec {
namespace {

using namespace std::string_literals;
using ::testing::AnyOf;
using ::testing::StartsWith;

// The PATH every test runs with, so that the test process's environment does not matter.
constexpr std::string_view kPath = "/usr/local/bin:/usr/bin:/bin";

using log::CaptureOutput;

CaptureOutput* g_capture = nullptr;

// Installs the capture on the main thread before any test runs, as the start-up hook would.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto capture = std::make_unique<CaptureOutput>();
    g_capture = capture.get();
    log::SetOutput(std::move(capture));
    log::SetLevel(log::Level::kDebug);
    // As a daemon that writes to sockets may do; programs must still get the default action.
    ::signal(SIGPIPE, SIG_IGN);
  }
};

[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/exec_test.XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Writes `content` to `name` with permissions `mode`; returns the file's path.
  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

struct Row {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  // The message on success, else nullopt and `error` holds the error text.
  std::optional<std::string> message;
  std::string error;
};

const Row kRows[] = {
    {"hello", "printf", {"hello\\n"}, "hello", ""},
    {"no output", "true", {}, "", ""},
    {"trimmed at both ends, inner space kept", "printf",
     {"\\n\\n  hello\\n\\n  world \\t\\n\\n"}, "hello\n\n  world", ""},
    {"no-break and ideographic spaces at the ends", "printf",
     {"\\302\\240\\343\\200\\200 mid\\302\\240dle \\343\\200\\200\\302\\240"},
     "mid\xC2\xA0" "dle", ""},
    {"invalid byte at the end stays", "printf", {"abc\\377\\n"}, "abc\xFF", ""},
    {"invalid UTF-8 passes through unchanged", "printf", {"\\377\\376 x \\300\\200"},
     "\xFF\xFE x \xC0\x80", ""},
    {"standard error alone", "sh", {"-c", "echo oops >&2"}, "oops", ""},
    {"both streams in the order written", "sh", {"-c", "echo a; echo b >&2; echo c"},
     "a\nb\nc", ""},
    {"exit status 2 loses the output", "sh", {"-c", "echo out; exit 2"}, std::nullopt,
     "exit status 2"},
    {"exit status 255", "sh", {"-c", "exit 255"}, std::nullopt, "exit status 255"},
    {"killed", "sh", {"-c", "echo out; kill -KILL $$"}, std::nullopt, "signal: killed"},
    {"terminated", "sh", {"-c", "kill -TERM $$"}, std::nullopt, "signal: terminated"},
    {"hangup", "sh", {"-c", "kill -HUP $$"}, std::nullopt, "signal: hangup"},
    {"segmentation fault without core", "sh", {"-c", "ulimit -c 0; kill -SEGV $$"},
     std::nullopt, "signal: segmentation fault"},
    {"broken pipe has its default action", "sh", {"-c", "kill -PIPE $$"}, std::nullopt,
     "signal: broken pipe"},
    {"user defined signal 1", "sh", {"-c", "kill -USR1 $$"}, std::nullopt,
     "signal: user defined signal 1"},
    {"name on no PATH directory", "vorrel-no-such-program", {}, std::nullopt,
     "exec: \"vorrel-no-such-program\": executable file not found in $PATH"},
    {"not-found name quoted with escapes", "we\"ird\\\x01", {}, std::nullopt,
     "exec: \"we\\\"ird\\\\\\x01\": executable file not found in $PATH"},
    {"empty name", "", {}, std::nullopt, "fork/exec : no such file or directory"},
    {"missing path", "./vorrel/no/such/program", {}, std::nullopt,
     "fork/exec ./vorrel/no/such/program: no such file or directory"},
    {"directory as path", "/", {}, std::nullopt, "fork/exec /: permission denied"},
    {"NUL in an argument", "printf", {"a\0b"s}, std::nullopt,
     "fork/exec /usr/bin/printf: invalid argument"},
    {"blanks and shell characters arrive unexpanded", "printf",
     {"%s|", "a b", "$HOME", "*", "`id`", "'q'", ";", "a\"b", "\\n", ">x", ""},
     "a b|$HOME|*|`id`|'q'|;|a\"b|\\n|>x||", ""},
    {"argument zero is the name as sent", "sh", {"-c", "printf %s \"$0\""}, "sh", ""},
    {"argument zero keeps a path as sent", "/bin/../bin/sh", {"-c", "printf %s \"$0\""},
     "/bin/../bin/sh", ""},
    {"standard input is /dev/null", "readlink", {"/proc/self/fd/0"}, "/dev/null", ""},
    {"standard input reads end of file", "sh", {"-c", "cat; echo done"}, "done", ""},
    {"background child holding the pipe delays the answer", "sh",
     {"-c", "echo early; (sleep 0.3; echo late) &"}, "early\nlate", ""},
    {"output just at the limit", "sh", {"-c", "printf '\\n\\n'; head -c 4194299 /dev/zero | "
                                              "tr '\\0' x; printf ' \\n\\n'"},
     std::string(4194299, 'x'), ""},
};

TEST(RunCommand, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Result<std::string> got = RunCommand(row.program, row.args, kPath);
    if (row.message) {
      EXPECT_TRUE(got.ok()) << got.error().text();
      if (got.ok()) {
        EXPECT_EQ(*got, *row.message);
      }
    } else {
      EXPECT_FALSE(got.ok()) << *got;
      if (got.ok()) continue;
      EXPECT_EQ(got.error().text(), row.error);
      EXPECT_EQ(got.error().Code(), 0u);
    }
  }
}

TEST(RunCommand, OutputOverTheLimitFailsAndIsDrained) {
  // 16 MiB: the program must be able to write it all (never blocked), and the answer is the
  // error rather than a reply that no peer could read.
  Result<std::string> got =
      RunCommand("sh", {"-c", "head -c 16777216 /dev/zero; echo finished >&2"}, kPath);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "output exceeds 4194299 bytes");

  got = RunCommand("sh", {"-c", "head -c 4194300 /dev/zero | tr '\\0' x"}, kPath);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "output exceeds 4194299 bytes");

  // A failing program reports its own failure, whatever it printed.
  got = RunCommand("sh", {"-c", "head -c 8388608 /dev/zero; exit 3"}, kPath);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "exit status 3");
}

TEST(RunCommand, SegmentationFaultWithCore) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Whether a core is really written depends on the host's limits and core pattern, so only
  // the description is certain; the flag, when present, must be spelt exactly.
  Result<std::string> got = RunCommand(
      "sh", {"-c", "cd \"$1\" && { ulimit -c unlimited 2>/dev/null; kill -SEGV $$; }", "sh",
             dir.path()},
      kPath);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), AnyOf("signal: segmentation fault",
                                        "signal: segmentation fault (core dumped)"));
}

TEST(RunCommand, PassesNoOtherDescriptor) {
  // Descriptors of this process without close-on-exec, as a careless library might leave.
  UniqueFd plain(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(plain.valid());
  UniqueFd dup_fd(::dup(plain.get()));
  ASSERT_TRUE(dup_fd.valid());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd p0(p[0]), p1(p[1]);

  // ls opens the directory as descriptor 3 to list it.
  Result<std::string> got = RunCommand("ls", {"/proc/self/fd"}, kPath);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "0\n1\n2\n3");
}

TEST(RunCommand, StartsWithNoSignalBlockedAndTheDaemonsIgnoredSignalsStillIgnored) {
  // This thread blocks a signal and the process ignores one more besides SIGPIPE (which the
  // environment ignores, and which the program gets with its default action).
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_hup {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  Result<std::string> got = RunCommand("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                       kPath);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  uint64_t blocked = ~uint64_t{0};
  uint64_t ignored = 0;
  std::istringstream lines(*got);
  std::string line;
  while (std::getline(lines, line)) {
    const uint64_t bits = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (line.starts_with("SigBlk:")) blocked = bits;
    if (line.starts_with("SigIgn:")) ignored = bits;
  }
  EXPECT_EQ(blocked, 0u) << *got;
  EXPECT_NE(ignored & (uint64_t{1} << (SIGHUP - 1)), 0u) << *got;
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << *got;
}

TEST(RunCommand, ResolvesOnPath) {
  TempDir a, b, c;
  ASSERT_FALSE(a.path().empty());
  ASSERT_FALSE(b.path().empty());
  ASSERT_FALSE(c.path().empty());
  // In a: a directory and a file without execute bits of that name, and a dangling link.
  ASSERT_EQ(::mkdir((a.path() + "/prog").c_str(), 0755), 0);
  a.WriteFile("plain", "#!/bin/sh\necho plain\n", 0644);
  ASSERT_EQ(::symlink("/vorrel/nowhere", (a.path() + "/dangling").c_str()), 0);
  // In b: the real ones.
  b.WriteFile("prog", "#!/bin/sh\necho \"b $# $1\"\n", 0755);
  b.WriteFile("plain", "#!/bin/sh\necho b-plain\n", 0700);
  b.WriteFile("dangling", "#!/bin/sh\necho b-dangling\n", 0755);
  b.WriteFile("noshebang", "echo hi\n", 0755);
  // In c: a link to b's program.
  ASSERT_EQ(::symlink((b.path() + "/prog").c_str(), (c.path() + "/linked").c_str()), 0);

  const std::string path = a.path() + "::" + c.path() + "/./:" + b.path() + "//";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"prog", {"x", "y"}, "b 2 x"},
      {"plain", {}, "b-plain"},
      {"dangling", {}, "b-dangling"},
      {"linked", {}, "b 0"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Result<std::string> got = RunCommand(cs.name, cs.args, path);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, cs.want);
  }

  Result<std::string> found = LookPath("linked", path);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, c.path() + "/linked");  // joined and cleaned, the link not resolved
  found = LookPath("prog", path);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, b.path() + "/prog");

  Result<std::string> got = RunCommand("noshebang", {}, path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "fork/exec " + b.path() + "/noshebang: exec format error");

  // A path with "/" is used as is, not searched, and needs an execute bit.
  got = RunCommand(a.path() + "/plain", {}, path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "fork/exec " + a.path() + "/plain: permission denied");

  got = RunCommand("true", {}, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "exec: \"true\": executable file not found in $PATH");

  got = RunCommand("true", {}, "/vorrel/nowhere:" + a.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "exec: \"true\": executable file not found in $PATH");
}

TEST(RunCommand, NameWithNulIsNotFound) {
  Result<std::string> got = RunCommand("true\0x"s, {}, kPath);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "exec: \"true\\x00x\": executable file not found in $PATH");
}

TEST(RunCommand, TwoRunsAtTheSameTime) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each program blocks opening the FIFO until the other has opened it too, so they finish
  // only if they run at the same time; timeout bounds the wait should they not.
  std::optional<Result<std::string>> reader_out, writer_out;
  std::thread reader([&] {
    reader_out.emplace(RunCommand("timeout", {"20", "cat", fifo}, kPath));
  });
  std::thread writer([&] {
    writer_out.emplace(RunCommand(
        "timeout", {"20", "sh", "-c", "echo hello-through-fifo > \"$1\"", "sh", fifo}, kPath));
  });
  reader.join();
  writer.join();
  ASSERT_TRUE(reader_out->ok()) << reader_out->error().text();
  EXPECT_EQ(**reader_out, "hello-through-fifo");
  ASSERT_TRUE(writer_out->ok()) << writer_out->error().text();
  EXPECT_EQ(**writer_out, "");
}

std::string fieldText(const log::Record& r, const std::string& name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<absent>" : log::PlainText(it->second);
}

TEST(RunCommand, LogsTheCommandAndEachFailureOnce) {
  g_capture->Take();
  ASSERT_TRUE(RunCommand("echo", {"-l", "/tmp"}, kPath).ok());
  std::vector<log::Record> records = g_capture->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kDebug);
  EXPECT_EQ(records[0].message, "Received command: echo [-l /tmp]");
  EXPECT_EQ(fieldText(records[0], "context"), "command");
  EXPECT_EQ(records[0].fields.size(), 1u);

  ASSERT_FALSE(RunCommand("sh", {"-c", "exit 2"}, kPath).ok());
  records = g_capture->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Received command: sh [-c exit 2]");
  EXPECT_EQ(records[1].level, log::Level::kError);
  EXPECT_EQ(records[1].message, "exit status 2");
  EXPECT_EQ(fieldText(records[1], "context"), "command");

  ASSERT_FALSE(RunCommand("vorrel-no-such-program", {}, kPath).ok());
  records = g_capture->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Received command: vorrel-no-such-program []");
  EXPECT_EQ(records[1].level, log::Level::kError);
  EXPECT_EQ(records[1].message,
            "exec: \"vorrel-no-such-program\": executable file not found in $PATH");
}

TEST(RunCommand, UsesTheProcessPath) {
  // The one-argument form reads PATH from the environment; sh is on any usable PATH.
  Result<std::string> got = RunCommand("sh", {"-c", "echo env"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "env");
}

TEST(CleanPath, CleansLexically) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "."},           {".", "."},           {"./prog", "prog"},
      {"a//b", "a/b"},     {"/a/./b/", "/a/b"},  {"/a/../b", "/b"},
      {"/../x", "/x"},     {"../x", "../x"},     {"a/../../x", "../x"},
      {"//usr//bin/", "/usr/bin"}, {"/", "/"},   {"a/b/..", "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.want);
  }
}

TEST(SignalDescription, UsesTheConventionalTexts) {
  EXPECT_EQ(SignalDescription(SIGKILL), "killed");
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGABRT), "aborted");
  EXPECT_EQ(SignalDescription(SIGFPE), "floating point exception");
  EXPECT_EQ(SignalDescription(SIGTRAP), "trace/breakpoint trap");
  EXPECT_EQ(SignalDescription(SIGALRM), "alarm clock");
  EXPECT_EQ(SignalDescription(SIGRTMIN + 1), "signal " + std::to_string(SIGRTMIN + 1));
}

TEST(FormatArgs, PrintsBracketedList) {
  EXPECT_EQ(FormatArgs({}), "[]");
  EXPECT_EQ(FormatArgs({"-l", "/tmp"}), "[-l /tmp]");
  EXPECT_EQ(FormatArgs({"a b", ""}), "[a b ]");
}

}  // namespace
}  // namespace vorrel::exec
