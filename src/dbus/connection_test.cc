#include "dbus/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vorrel::dbus {
namespace {

using std::string_literals::operator""s;

const std::string kAuthAsRoot = "\0AUTH EXTERNAL 30\r\nBEGIN\r\n"s;
const std::string kOk = "OK 0123456789abcdef0123456789abcdef\r\n";

std::string readExactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

Message readMessage(int fd) {
  std::string head = readExactly(fd, kFixedHeaderSize);
  auto len = MessageLength(head);
  EXPECT_TRUE(len.ok());
  if (!len.ok()) return {};
  std::string rest = readExactly(fd, *len - kFixedHeaderSize);
  auto m = Decode(head + rest);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : Message{};
}

TEST(Authenticate, Dialogue) {
  struct Row {
    const char* name;
    uid_t uid;
    std::string answer;  // what the server says; empty: it hangs up
    std::string sent;
    const char* error;   // nullptr: success
  };
  const Row rows[] = {
      {"root", 0, kOk, kAuthAsRoot, nullptr},
      {"uid 1000", 1000, kOk, "\0AUTH EXTERNAL 31303030\r\nBEGIN\r\n"s, nullptr},
      {"rejected", 0, "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n", kAuthAsRoot,
       "dbus: authentication failed"},
      {"bare rejected", 0, "REJECTED\r\n", kAuthAsRoot, "dbus: authentication failed"},
      {"error", 0, "ERROR \"no\"\r\n", kAuthAsRoot, "dbus: authentication protocol error"},
      {"data", 0, "DATA\r\n", kAuthAsRoot, "dbus: authentication protocol error"},
      {"ok without guid", 0, "OK \r\n", kAuthAsRoot, "dbus: authentication protocol error"},
      {"hang-up", 0, "", kAuthAsRoot, "dbus: authentication protocol error"},
      {"no line end", 0, "OK 1234", kAuthAsRoot, "dbus: authentication protocol error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pair = SocketPair();
    ASSERT_TRUE(pair.ok());
    if (!row.answer.empty()) writeAll(pair->second.get(), row.answer);
    ::shutdown(pair->second.get(), SHUT_WR);
    FdConn conn(std::move(pair->first));
    std::string leftover;
    auto guid = Authenticate(conn, row.uid, &leftover);
    if (row.error == nullptr) {
      ASSERT_TRUE(guid.ok()) << guid.error().text();
      EXPECT_EQ(*guid, "0123456789abcdef0123456789abcdef");
    } else {
      ASSERT_FALSE(guid.ok());
      EXPECT_EQ(guid.error().text(), row.error);
    }
    EXPECT_EQ(readExactly(pair->second.get(), row.sent.size()), row.sent);
  }
}

TEST(Authenticate, KeepsBytesAfterTheAnswer) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  writeAll(pair->second.get(), "OK 00ff\r\nl\x02");
  FdConn conn(std::move(pair->first));
  std::string leftover;
  auto guid = Authenticate(conn, 0, &leftover);
  ASSERT_TRUE(guid.ok());
  EXPECT_EQ(*guid, "00ff");
  EXPECT_EQ(leftover, "l\x02");
}

// A connection over a socket pair whose far end the test plays by hand.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = SocketPair();
    ASSERT_TRUE(pair.ok());
    peer_ = std::move(pair->second);
    writeAll(peer_.get(), kOk);
    auto c = Connection::FromFd(*ctx_, std::move(pair->first), 0);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_ = std::move(*c);
    ASSERT_EQ(readExactly(peer_.get(), kAuthAsRoot.size()), kAuthAsRoot);
  }
  void TearDown() override {
    if (caller_.joinable()) caller_.join();
    if (conn_) conn_->Close();
  }

  // Starts a call on another thread and returns the message as the peer receives it.
  Message startCall() {
    caller_ = std::thread([this] {
      result_.emplace(conn_->Call(*ctx_, MethodCall("org.example.Peer", "/org/example",
                                                    "org.example.Iface", "Method")));
    });
    return readMessage(peer_.get());
  }
  Result<Message> finishCall() {
    caller_.join();
    return std::move(*result_);
  }

  void reply(const Message& call, MessageType type, bool big_endian,
             void (*fill)(BodyWriter&), const std::string& error_name = "") {
    Message r;
    r.type = type;
    r.serial = 100;
    r.reply_serial = call.serial;
    r.error_name = error_name;
    BodyWriter w(big_endian);
    fill(w);
    std::move(w).Into(r);
    auto bytes = Encode(r);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    writeAll(peer_.get(), *bytes);
  }

  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  UniqueFd peer_;
  std::unique_ptr<Connection> conn_;
  std::thread caller_;
  std::optional<Result<Message>> result_;
};

TEST_F(ConnectionTest, MatchesRepliesBySerialInEitherByteOrder) {
  Message call = startCall();
  EXPECT_EQ(call.member, "Method");
  EXPECT_EQ(call.destination, "org.example.Peer");
  EXPECT_EQ(call.flags, 0);
  Message stray = call;
  stray.serial = call.serial + 7;  // a reply to a call nobody made
  reply(stray, MessageType::MethodReturn, false, [](BodyWriter& w) { w.String("stray"); });
  reply(call, MessageType::MethodReturn, true, [](BodyWriter& w) { w.ObjectPath("/job/5"); });
  auto r = finishCall();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(ExpectSignature(*r, "o").ok());
  EXPECT_EQ(*BodyReader(*r).ObjectPath(), "/job/5");
}

TEST_F(ConnectionTest, ErrorReplyBecomesItsText) {
  Message call = startCall();
  reply(call, MessageType::Error, false, [](BodyWriter& w) { w.String("Unit x not found."); },
        "org.example.Error.NoUnit");
  auto r = finishCall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Unit x not found.");
}

TEST_F(ConnectionTest, ErrorReplyWithoutTextBecomesItsName) {
  Message call = startCall();
  reply(call, MessageType::Error, false, [](BodyWriter& w) { w.Uint32(3); },
        "org.example.Error.NoUnit");
  auto r = finishCall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "org.example.Error.NoUnit");
}

TEST_F(ConnectionTest, CloseFailsWaitingCall) {
  startCall();
  conn_->Close();
  auto r = finishCall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dbus: connection closed by user");
}

TEST_F(ConnectionTest, PeerHangUpFailsWaitingCallWithReadError) {
  startCall();
  peer_.Reset();
  auto r = finishCall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "EOF");
  conn_->closed().Wait();
  EXPECT_EQ(conn_->close_error().text(), "EOF");
}

TEST_F(ConnectionTest, ContextEndFailsWaitingCallAndCloses) {
  startCall();
  ctx_->Cancel();
  auto r = finishCall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  conn_->closed().Wait();
  auto again = conn_->Call(*ctx_, MethodCall("a.b", "/", "a.b", "M"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "context canceled");
}

TEST_F(ConnectionTest, MalformedMessageFailsTheConnection) {
  startCall();
  writeAll(peer_.get(), "l\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s);
  auto r = finishCall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dbus: malformed message: serial is zero");
}

TEST_F(ConnectionTest, SignalsWaitForRoomInsteadOfBeingDropped) {
  Queue<Message> signals(1);
  conn_->SetSignalQueue(&signals);
  for (uint32_t i = 1; i <= 3; ++i) {
    Message s;
    s.type = MessageType::Signal;
    s.serial = i;
    s.path = "/org/example";
    s.interface = "org.example.Iface";
    s.member = "Changed";
    BodyWriter w;
    w.Uint32(i);
    std::move(w).Into(s);
    writeAll(peer_.get(), *Encode(s));
  }
  for (uint32_t i = 1; i <= 3; ++i) {
    auto s = signals.Pop({&conn_->closed()});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*BodyReader(*s).Uint32(), i);
  }
  conn_->Close();
  conn_->SetSignalQueue(nullptr);
}

}  // namespace
}  // namespace vorrel::dbus
