// RunCommand as a peer meets it: the built daemon runs in insecure mode on a free loopback
// port, and the test speaks the frame protocol to it over TLS itself: Invoke (1, 1) with the
// method path, Message (1, 2) with a CommandRequest encoded by hand, CloseSend (1, 3); then it
// reads the reply's Message and CloseSend, or the Error.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"
#include "tls/testing/tls_client.h"

namespace vorrel::testing {
namespace {

using namespace std::string_literals;

constexpr char kPath[] = "/vorrel.Vorrel/RunCommand";

// CommandRequest: name is field 1 (tag 0x0A), each argument field 2 (tag 0x12).
std::string encodeRequest(const std::string& name, const std::vector<std::string>& args) {
  std::string out;
  if (!name.empty()) out += LengthDelimited(0x0A, name);
  for (const std::string& a : args) out += LengthDelimited(0x12, a);
  return out;
}

// What a call returned: the reply's fields, or the error packet's code and text.
struct Answer {
  bool ok = false;
  std::string message;
  bool state_present = false;
  uint64_t code = 0;
  std::string error;
  size_t reply_bytes = 0;
};

// Decodes a CommandResponse: state is field 1 (tag 0x08), message field 2 (tag 0x12).
Result<Answer> decodeResponse(std::string_view b) {
  Answer a;
  a.ok = true;
  a.reply_bytes = b.size();
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && i < b.size(); shift += 7) {
      uint8_t byte = static_cast<uint8_t>(b[i++]);
      *v |= uint64_t(byte & 0x7F) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  };
  while (i < b.size()) {
    uint64_t tag, v;
    if (!varint(&tag)) return Error("bad tag");
    if (tag == 0x08) {
      if (!varint(&v)) return Error("bad state");
      a.state_present = true;
    } else if (tag == 0x12) {
      if (!varint(&v) || v > b.size() - i) return Error("bad message length");
      a.message.assign(b.substr(i, v));
      i += v;
    } else {
      return Error("unexpected field");
    }
  }
  return a;
}

// One call on an open connection, with the given stream ID.
Result<Answer> callOn(tls::testing::TlsClient& c, uint64_t stream, const std::string& name,
                      const std::vector<std::string>& args) {
  Result<CallReply> r = CallUnary(c, stream, kPath, encodeRequest(name, args));
  if (!r.ok()) return std::move(r).error();
  if (!r->ok) {
    Answer a;
    a.code = r->code;
    a.error = std::move(r->error);
    return a;
  }
  return decodeResponse(r->record);
}

// The daemon's peak resident size in kB (VmHWM), or -1.
long peakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class CommandE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The daemon's PATH is fixed, so the rows do not depend on the test's environment.
    std::vector<std::string> env = EnvironWithout({"PATH"});
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    Result<Daemon> d = StartInsecureDaemon({env, dir_.path(), {}});
    ASSERT_TRUE(d.ok()) << d.error().text();
    daemon_ = std::move(d->process);
    port_ = d->port;
  }

  Result<std::unique_ptr<tls::testing::TlsClient>> Connect() {
    return ConnectToDaemon(port_, Duration(60000));
  }

  Result<Answer> Call(const std::string& name, const std::vector<std::string>& args) {
    Result<std::unique_ptr<tls::testing::TlsClient>> c = Connect();
    if (!c.ok()) return std::move(c).error();
    return callOn(**c, 1, name, args);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> daemon_;
};

struct Row {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> message;  // else the error text, with code 0
  std::string error;
};

const Row kRows[] = {
    {"hello", "printf", {"hello\\n"}, "hello", ""},
    {"trimmed at both ends, inner space kept", "printf",
     {"\\n\\n\\302\\240 hello\\n\\n  world \\343\\200\\200\\n"}, "hello\n\n  world", ""},
    {"standard error alone", "sh", {"-c", "echo oops >&2"}, "oops", ""},
    {"exit status 2 loses the output", "sh", {"-c", "echo out; exit 2"}, std::nullopt,
     "exit status 2"},
    {"killed", "sh", {"-c", "kill -KILL $$"}, std::nullopt, "signal: killed"},
    {"name on no PATH directory", "vorrel-no-such-program", {}, std::nullopt,
     "exec: \"vorrel-no-such-program\": executable file not found in $PATH"},
    {"empty name", "", {}, std::nullopt, "fork/exec : no such file or directory"},
    {"file without execute permission", "./plain", {}, std::nullopt,
     "fork/exec ./plain: permission denied"},
    {"blanks and shell characters arrive unexpanded", "printf",
     {"%s|", "a b", "$HOME", "*", "`id`", ";", ">x"}, "a b|$HOME|*|`id`|;|>x|", ""},
    {"background child holding the pipe delays the answer", "sh",
     {"-c", "echo early; (sleep 0.3; echo late) &"}, "early\nlate", ""},
    {"invalid UTF-8 cannot be encoded", "printf", {"abc\\377"}, std::nullopt,
     "string field contains invalid UTF-8"},
    {"no descriptor beyond 0, 1, 2 and the listing's own", "ls", {"/proc/self/fd"},
     "0\n1\n2\n3", ""},
    {"standard input is /dev/null", "readlink", {"/proc/self/fd/0"}, "/dev/null", ""},
    {"output over the limit", "sh", {"-c", "head -c 4194300 /dev/zero | tr '\\0' x"},
     std::nullopt, "output exceeds 4194299 bytes"},
};

TEST_F(CommandE2eTest, Table) {
  // The working directory of the daemon holds a file without execute bits.
  std::string plain = dir_.WriteFile("plain", "#!/bin/sh\necho plain\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Result<Answer> a = Call(row.program, row.args);
    ASSERT_TRUE(a.ok()) << a.error().text();
    if (row.message) {
      EXPECT_TRUE(a->ok) << a->error;
      EXPECT_EQ(a->message, *row.message);
      EXPECT_FALSE(a->state_present);
    } else {
      EXPECT_FALSE(a->ok);
      EXPECT_EQ(a->code, 0u);
      EXPECT_EQ(a->error, row.error);
    }
  }
  // The debug line of a call and the error line of a failure.
  EXPECT_TRUE(daemon_->WaitForOutput(Process::Stream::kOut,
                                     "Received command: sh [-c echo out; exit 2]",
                                     Duration(5000)));
  EXPECT_TRUE(daemon_->WaitForOutput(Process::Stream::kOut, "exit status 2", Duration(5000)));
}

TEST_F(CommandE2eTest, ReplyAtTheLimitReachesThePeer) {
  // The largest message makes a reply of exactly 4,194,304 bytes, the most a peer accepts.
  Result<Answer> a =
      Call("sh", {"-c", "printf '\\n'; head -c 4194299 /dev/zero | tr '\\0' x; printf '\\n'"});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(a->ok) << a->error;
  EXPECT_EQ(a->reply_bytes, 4194304u);
  EXPECT_EQ(a->message, std::string(4194299, 'x'));
}

// Sanitizer builds shadow every byte the daemon touches several times over, so the program
// writes more there and the bound is wider; in every build the bound stays far below what
// the program wrote, which is what shows that the output is not kept whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kEndlessOutputMiB = 256;
constexpr long kPeakGrowthBoundMiB = 96;
#else
constexpr long kEndlessOutputMiB = 64;
constexpr long kPeakGrowthBoundMiB = 24;
#endif

TEST_F(CommandE2eTest, EndlessOutputKeepsTheDaemonSmall) {
  long before = peakKb(daemon_->pid());
  ASSERT_GT(before, 0);
  Result<Answer> a =
      Call("head", {"-c", std::to_string(kEndlessOutputMiB * 1024 * 1024), "/dev/zero"});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error, "output exceeds 4194299 bytes");
  long after = peakKb(daemon_->pid());
  // What is kept is bounded by one reply (4 MiB), whatever the program wrote.
  EXPECT_LT(after - before, kPeakGrowthBoundMiB * 1024)
      << "peak grew from " << before << " kB to " << after;
}

TEST_F(CommandE2eTest, TwoConnectionsRunProgramsAtTheSameTime) {
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each program blocks opening the FIFO until the other has it open too; timeout bounds the
  // wait should the daemon run them one after the other.
  std::optional<Result<Answer>> reader, writer;
  std::thread r([&] { reader.emplace(Call("timeout", {"20", "cat", fifo})); });
  std::thread w([&] {
    writer.emplace(
        Call("timeout", {"20", "sh", "-c", "echo through-the-fifo > \"$1\"", "sh", fifo}));
  });
  r.join();
  w.join();
  ASSERT_TRUE(reader->ok()) << reader->error().text();
  EXPECT_TRUE((*reader)->ok) << (*reader)->error;
  EXPECT_EQ((*reader)->message, "through-the-fifo");
  ASSERT_TRUE(writer->ok()) << writer->error().text();
  EXPECT_TRUE((*writer)->ok) << (*writer)->error;
  EXPECT_EQ((*writer)->message, "");
}

TEST_F(CommandE2eTest, CallsFollowOneAnotherOnOneConnection) {
  Result<std::unique_ptr<tls::testing::TlsClient>> c = Connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  Result<Answer> first = callOn(**c, 1, "sh", {"-c", "exit 3"});
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->error, "exit status 3");
  Result<Answer> second = callOn(**c, 2, "printf", {"second"});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->message, "second");
}

// A program whose call the peer abandons runs on to its end (RunCommand does not look at its
// call context), but its reply is never sent: the next call's answer is the first thing the
// peer gets. Each row's program is `sleep 1 0.0N`, so that its log line is its own.
TEST_F(CommandE2eTest, AnAbandonedProgramsReplyIsNeverSent) {
  struct Row {
    const char* name;
    // Sent while the program runs, before the next call; empty for none (the next call's
    // Invoke abandons it).
    std::string abandon;
  };
  const Row rows[] = {
      {"Close", EncodeFrame(kClosePacket, 1, 4, "")},
      {"Error", EncodeFrame(kErrorPacket, 1, 4, std::string(8, '\0') + "stop")},
      {"newer Invoke", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tail = "0.0" + std::to_string(++n);
    Result<std::unique_ptr<tls::testing::TlsClient>> c = Connect();
    ASSERT_TRUE(c.ok()) << c.error().text();
    tls::testing::TlsClient& client = **c;
    ASSERT_TRUE(client
                    .Write(EncodeFrame(kInvokePacket, 1, 1, kPath) +
                           EncodeFrame(kMessagePacket, 1, 2, encodeRequest("sleep", {"1", tail})) +
                           EncodeFrame(kCloseSendPacket, 1, 3, ""))
                    .ok());
    ASSERT_TRUE(daemon_->WaitForOutput(Process::Stream::kOut,
                                       "Received command: sleep [1 " + tail + "]",
                                       Duration(10000)));
    if (!row.abandon.empty()) {
      ASSERT_TRUE(client.Write(row.abandon).ok());
    }
    ASSERT_TRUE(client
                    .Write(EncodeFrame(kInvokePacket, 2, 1, kPath) +
                           EncodeFrame(kMessagePacket, 2, 2, encodeRequest("printf", {"second"})) +
                           EncodeFrame(kCloseSendPacket, 2, 3, ""))
                    .ok());
    // Nothing at all for stream 1: call 2's Message and CloseSend are the first packets.
    Result<WirePacket> reply = ReadPacket(client);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->stream, 2u);
    EXPECT_EQ(reply->kind, kMessagePacket);
    Result<Answer> answer = decodeResponse(reply->data);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->message, "second");
    Result<WirePacket> close = ReadPacket(client);
    ASSERT_TRUE(close.ok()) << close.error().text();
    EXPECT_EQ(close->stream, 2u);
    EXPECT_EQ(close->kind, kCloseSendPacket);
  }
}

// A protocol violation on the stream of a running program ends the connection at once, with
// nothing sent, though the program still runs; the daemon serves the next connection.
TEST_F(CommandE2eTest, AViolationDuringAProgramEndsTheConnectionAtOnce) {
  // Every read of this connection gives up after one second.
  Result<std::unique_ptr<tls::testing::TlsClient>> c = ConnectToDaemon(port_, Duration(1000));
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE((*c)->Write(EncodeFrame(kInvokePacket, 1, 1, kPath) +
                          EncodeFrame(kMessagePacket, 1, 2, encodeRequest("sleep", {"5", "0.09"})) +
                          EncodeFrame(kCloseSendPacket, 1, 3, ""))
                  .ok());
  ASSERT_TRUE(daemon_->WaitForOutput(Process::Stream::kOut, "Received command: sleep [5 0.09]",
                                     Duration(10000)));
  // A packet of kind 4 on the open stream: header byte 0x09.
  ASSERT_TRUE((*c)->Write("\x09\x01\x04\x00"s).ok());
  Result<std::string> rest = (*c)->ReadAll();
  ASSERT_TRUE(rest.ok()) << "the connection did not end within a second: " << rest.error().text();
  EXPECT_EQ(rest->size(), 0u);

  Result<Answer> next = Call("printf", {"next"});
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->message, "next");
}

}  // namespace
}  // namespace vorrel::testing
