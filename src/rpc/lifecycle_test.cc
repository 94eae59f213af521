// A call abandoned at every point of its life: a newer Invoke, Close, Error or the end of the
// peer's data after the Invoke, after the request, while the handler runs and after the reply,
// for a handler that answers at once on the connection's thread, one beside it, one that
// blocks until cancelled and a path that names no method. Whatever happens, the peer sees for the abandoned call either
// nothing or its whole answer, never part of it, and the connection serves the next call.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/server.h"
#include "rpc/test_peer.h"

namespace vorrel::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Peer;
using testing::ServedConn;
using testing::TestDescription;
using testing::TestHandlers;

std::string frame(int header, int stream, int message, std::string_view data = "") {
  std::string out = Bytes({header, stream, message, static_cast<int>(data.size())});
  out.append(data);
  return out;
}

enum class Point { kAfterInvoke, kAfterRequest, kHandlerRunning, kAfterReply };
enum class Abandon { kNewerInvoke, kClose, kError, kEof };
// What the peer may see for the abandoned call, after the event.
enum class Answer { kNone, kWhole, kNoneOrWhole, kError };

const char* pointName(Point p) {
  switch (p) {
    case Point::kAfterInvoke:
      return "after the Invoke";
    case Point::kAfterRequest:
      return "after the request";
    case Point::kHandlerRunning:
      return "while the handler runs";
    case Point::kAfterReply:
      return "after the reply";
  }
  return "";
}

const char* abandonName(Abandon a) {
  switch (a) {
    case Abandon::kNewerInvoke:
      return "newer Invoke";
    case Abandon::kClose:
      return "Close";
    case Abandon::kError:
      return "Error";
    case Abandon::kEof:
      return "end of the peer's data";
  }
  return "";
}

struct Case {
  const char* path;
  Point point;
  // For the packets that reach the peer after the event (before it, for kAfterReply).
  Answer answer;
  // The reply record of a whole answer ("" for an Error answer).
  const char* reply;
};

// Reads packets until call 2's CloseSend, or until the connection ends when `to_eof`;
// returns those of stream 1 and whether call 2 was answered with Message "two", CloseSend.
struct Seen {
  std::vector<Packet> stream1;
  bool call2_answered = false;
  bool ended = false;
};

Seen readRest(Peer& peer, bool to_eof) {
  Seen seen;
  std::vector<Packet> call2;
  for (;;) {
    Result<Packet> p = peer.Next();
    if (!p.ok()) {
      seen.ended = p.error().IsEof();
      break;
    }
    if (p->id.stream == 1) {
      EXPECT_TRUE(call2.empty()) << "stream 1 continued after stream 2 began";
      seen.stream1.push_back(std::move(*p));
      continue;
    }
    call2.push_back(std::move(*p));
    if (!to_eof && call2.back().kind != PacketKind::Message) break;
  }
  seen.call2_answered = call2.size() == 2 && call2[0].id == PacketId{2, 1} &&
                        call2[0].kind == PacketKind::Message && call2[0].data == "two" &&
                        call2[1].id == PacketId{2, 2} && call2[1].kind == PacketKind::CloseSend;
  return seen;
}

// Whether `got` is the whole answer `want` of a call on stream 1.
void expectAnswer(const std::vector<Packet>& got, Answer want, std::string_view reply) {
  const bool none = got.empty();
  const bool whole = got.size() == 2 && got[0].id == PacketId{1, 1} &&
                     got[0].kind == PacketKind::Message && got[0].data == reply &&
                     got[1].id == PacketId{1, 2} && got[1].kind == PacketKind::CloseSend;
  const bool error = got.size() == 1 && got[0].id == PacketId{1, 1} &&
                     got[0].kind == PacketKind::Error;
  switch (want) {
    case Answer::kNone:
      EXPECT_TRUE(none) << got.size() << " packets";
      break;
    case Answer::kWhole:
      EXPECT_TRUE(whole) << got.size() << " packets";
      break;
    case Answer::kNoneOrWhole:
      EXPECT_TRUE(none || whole) << got.size() << " packets";
      break;
    case Answer::kError:
      EXPECT_TRUE(error) << got.size() << " packets";
      break;
  }
}

void runCase(const Case& c, Abandon abandon) {
  TestHandlers handlers;
  TestDescription description;
  MethodRegistry registry;
  ASSERT_TRUE(registry.Register(handlers, description).ok());
  ServedConn conn(registry);
  Peer& peer = conn.peer();
  const bool blocks = std::string_view(c.path) == "/test.T/Block";

  peer.Send(frame(0x03, 1, 1, c.path));
  if (c.point != Point::kAfterInvoke) peer.Send(frame(0x05, 1, 2, "x"));
  if (c.point == Point::kHandlerRunning) {
    ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  }
  if (c.point == Point::kAfterReply) {
    peer.Send(frame(0x0D, 1, 3));
    if (blocks) handlers.release.Notify();
    std::vector<Packet> answer;
    for (int i = 0; i < (c.answer == Answer::kError ? 1 : 2); ++i) {
      Result<Packet> p = peer.Next();
      ASSERT_TRUE(p.ok()) << p.error().text();
      answer.push_back(std::move(*p));
    }
    expectAnswer(answer, c.answer, c.reply);
  }

  const std::string call2 = frame(0x03, 2, 1, "/test.T/Echo") + frame(0x05, 2, 2, "two") +
                            frame(0x0D, 2, 3);
  switch (abandon) {
    case Abandon::kNewerInvoke:
      peer.Send(call2);
      break;
    case Abandon::kClose:
      peer.Send(frame(0x0B, 1, 4) + call2);
      break;
    case Abandon::kError:
      peer.Send(frame(0x07, 1, 4, std::string(8, '\0') + "stop") + call2);
      break;
    case Abandon::kEof:
      ::shutdown(peer.conn().fd(), SHUT_WR);
      break;
  }
  Seen seen = readRest(peer, abandon == Abandon::kEof);
  expectAnswer(seen.stream1, c.point == Point::kAfterReply ? Answer::kNone : c.answer, c.reply);
  if (abandon == Abandon::kEof) {
    EXPECT_TRUE(seen.ended);
    ASSERT_TRUE(conn.WaitEnded());
    EXPECT_EQ(conn.result(), "manager closed: EOF");
  } else {
    EXPECT_TRUE(seen.call2_answered);
  }
  if (blocks && c.point == Point::kHandlerRunning) {
    ASSERT_TRUE(handlers.block_returned.WaitUntil(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(handlers.saw_cancel.load());
  }
  if (c.point == Point::kAfterInvoke && std::string_view(c.path) != "/nope") {
    // The request never came: the handler was not called.
    EXPECT_EQ(handlers.calls.load(), abandon == Abandon::kEof ? 0 : 1);
  }
}

TEST(CallLifecycle, AbandonedAtEveryPoint) {
  const Case cases[] = {
      // CPUusage answers at once, on the connection's thread: its answer is out before the
      // next packet is read.
      {"/vorrel.Vorrel/CPUusage", Point::kAfterInvoke, Answer::kNone, ""},
      {"/vorrel.Vorrel/CPUusage", Point::kAfterRequest, Answer::kError, ""},
      {"/vorrel.Vorrel/CPUusage", Point::kAfterReply, Answer::kError, ""},
      // Beside the reader: the answer races the event, and is whole or absent.
      {"/test.T/EchoBeside", Point::kAfterInvoke, Answer::kNone, "x"},
      {"/test.T/EchoBeside", Point::kAfterRequest, Answer::kNoneOrWhole, "x"},
      {"/test.T/EchoBeside", Point::kAfterReply, Answer::kWhole, "x"},
      // Blocks until cancelled (or released, after the reply point).
      {"/test.T/Block", Point::kAfterInvoke, Answer::kNone, "late"},
      {"/test.T/Block", Point::kHandlerRunning, Answer::kNone, "late"},
      {"/test.T/Block", Point::kAfterReply, Answer::kWhole, "late"},
      // No such method: answered at the Invoke.
      {"/nope", Point::kAfterInvoke, Answer::kError, ""},
      {"/nope", Point::kAfterRequest, Answer::kError, ""},
      {"/nope", Point::kAfterReply, Answer::kError, ""},
  };
  // Several rounds, so that the races of the handlers beside the reader go both ways.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      for (Abandon a : {Abandon::kNewerInvoke, Abandon::kClose, Abandon::kError, Abandon::kEof}) {
        SCOPED_TRACE(std::string(c.path) + ", " + pointName(c.point) + ", " + abandonName(a));
        ASSERT_NO_FATAL_FAILURE(runCase(c, a));
      }
    }
  }
}

}  // namespace
}  // namespace vorrel::rpc
