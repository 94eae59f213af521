#pragma once

// Test and benchmark support for the transport (not part of vorrel_rpc): the peer's end of a
// socketpair with bounded reads, a served connection running on its own thread, and a small
// service description over plain byte records whose handlers the tests steer.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/event.h"
#include "base/fd_conn.h"
#include "rpc/server.h"
#include "rpc/wire.h"

namespace vorrel::rpc::testing {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A Conn over a socket whose Read gives up after a time limit, so that a test never waits for
// ever on a server that does not answer.
class TimedConn : public Conn {
 public:
  TimedConn(UniqueFd fd, std::chrono::milliseconds limit) : fd_(std::move(fd)), limit_(limit) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit_.count()));
    if (n == 0) return Error("timed out");
    if (n < 0) return Error::FromErrno("poll", errno);
    ssize_t r = ::read(fd_.get(), buf.data(), buf.size());
    if (r == 0) return Error::Eof();
    if (r < 0) return Error::FromErrno("read", errno);
    return static_cast<size_t>(r);
  }
  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write", errno);
      }
      data = data.subspan(static_cast<size_t>(r));
    }
    return OkStatus();
  }
  Status Close() override {
    ::shutdown(fd_.get(), SHUT_RDWR);
    return OkStatus();
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::chrono::milliseconds limit_;
};

// The peer's side of a connection: raw writes, and reads of raw bytes or whole packets.
class Peer {
 public:
  explicit Peer(UniqueFd fd, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : conn_(std::move(fd), limit), reader_(conn_) {}

  void Send(std::string_view bytes) {
    Status st = conn_.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    (void)st;  // a server that hung up shows in the reads
  }
  // Exactly `n` bytes, or fewer when the connection ends or the time limit passes.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      Result<size_t> r = conn_.Read(std::span<uint8_t>(
          reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
      if (!r.ok()) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
  // The next packet, or the read's error.
  Result<Packet> Next() {
    Packet p;
    Status st = reader_.ReadPacket(p);
    if (!st.ok()) return std::move(st).error();
    return p;
  }
  // Whether the server ended the connection (rather than the time limit passing).
  bool SeesEof() {
    uint8_t b;
    Result<size_t> r = conn_.Read(std::span<uint8_t>(&b, 1));
    return !r.ok() && r.error().IsEof();
  }
  void Shutdown() { (void)conn_.Close(); }
  TimedConn& conn() { return conn_; }

 private:
  TimedConn conn_;
  PacketReader reader_;
};

// A record of the test description: plain bytes. Records starting with 0xFF do not decode;
// records holding "unencodable" do not encode.
struct BytesRecord {
  std::string v;
};

class BytesCodec {
 public:
  virtual ~BytesCodec() = default;
  virtual Status MarshalAppend(std::string& buf, const BytesRecord& record) const {
    if (record.v == "unencodable") return Error("cannot encode record");
    buf.append(record.v);
    return OkStatus();
  }
  virtual Status Unmarshal(std::string_view data, BytesRecord& record) const {
    if (!data.empty() && static_cast<uint8_t>(data[0]) == 0xFF) return Error("invalid record");
    record.v.assign(data);
    return OkStatus();
  }
};

// A record and the test codec, as a stream receives and sends them.
using Decoded = DecodeInto<BytesCodec, BytesRecord>;
using Encoded = EncodeFrom<BytesCodec, BytesRecord>;

// Receives the stream's next Message into `record`.
inline Status ReceiveInto(Stream& stream, const BytesCodec& codec, BytesRecord& record) {
  Decoded sink(codec, record);
  return stream.Receive(sink);
}

// The handler set behind the test description. Block waits until released or cancelled;
// Stubborn waits until released, whatever happens to its call.
struct TestHandlers {
  std::atomic<int> calls{0};
  std::atomic<int> blocked{0};
  Event block_started;
  Event second_block_started;
  Event release;
  std::atomic<bool> saw_cancel{false};
  Event block_returned;
  // The call context's cancellation of the running Block or Stubborn call; valid while it
  // has not returned.
  std::atomic<const Event*> call_done{nullptr};
};

// Methods:
//   /vorrel.Vorrel/CPUusage    answers "Unimplemented", code 12
//   /vorrel.Vorrel/RunCommand  echoes the request
//   /test.T/Echo               echoes the request
//   /test.T/Nothing            returns neither reply nor error
//   /test.T/Sized              replies with as many 'x' as the request's decimal number says
//   /test.T/Unencodable        replies with a record that cannot be encoded
//   /test.T/Metadata           replies with the call's metadata as "k=v;" pairs
//   /test.T/Block              waits for `release` or cancellation, then replies "late"
//   /test.T/EchoBeside         echoes the request
//   /test.T/Stubborn           waits for `release` only (it ignores its context), then
//                              replies "late"
// RunCommand, Sized, Block, EchoBeside and Stubborn may block, and run beside the connection's
// reader (so a large reply of Sized is written while the connection goes on reading); the
// others answer at once, on the connection's thread.
class TestDescription : public Description<TestHandlers> {
 public:
  int NumMethods() const override { return 10; }
  MethodEntry<TestHandlers> Method(int index) const override {
    static const char* const kPaths[] = {
        "/vorrel.Vorrel/CPUusage", "/vorrel.Vorrel/RunCommand", "/test.T/Echo",
        "/test.T/Nothing",         "/test.T/Sized",             "/test.T/Unencodable",
        "/test.T/Metadata",        "/test.T/Block",             "/test.T/EchoBeside",
        "/test.T/Stubborn"};
    if (index < 0 || index >= NumMethods()) return MethodEntry<TestHandlers>{};
    const bool may_block = index == 1 || index == 4 || index >= 7;
    return UnaryEntry<TestHandlers, BytesRecord, BytesRecord>(
        kPaths[index], codec_, may_block ? Blocking::kMayBlock : Blocking::kAnswersAtOnce,
        [index](TestHandlers& h, CallContext& ctx,
                const BytesRecord& in) -> Result<std::unique_ptr<BytesRecord>> {
          ++h.calls;
          auto reply = std::make_unique<BytesRecord>();
          switch (index) {
            case 0:
              return Error::Coded("Unimplemented", 12);
            case 1:
            case 2:
            case 8:
              reply->v = in.v;
              break;
            case 3:
              return std::unique_ptr<BytesRecord>();
            case 4:
              reply->v.assign(std::stoul(in.v), 'x');
              break;
            case 5:
              reply->v = "unencodable";
              break;
            case 6:
              for (const auto& [k, v] : ctx.metadata()) reply->v += k + "=" + v + ";";
              break;
            case 7:
            case 9: {
              h.call_done = &ctx.done();
              if (h.blocked.fetch_add(1) == 0) {
                h.block_started.Notify();
              } else {
                h.second_block_started.Notify();
              }
              if (index == 7) {
                WaitAny({&h.release, &ctx.done()});
              } else {
                h.release.Wait();
              }
              h.saw_cancel = ctx.cancelled();
              h.call_done = nullptr;
              h.block_returned.Notify();
              reply->v = "late";
              break;
            }
          }
          return reply;
        });
  }

 private:
  BytesCodec codec_;
};

// One connection served by ServeConnection on its own thread; the test speaks through peer.
class ServedConn {
 public:
  ServedConn(const MethodRegistry& registry, ContextPtr ctx = Context::Background(),
             std::chrono::milliseconds limit = std::chrono::seconds(10),
             ManagerOptions options = {})
      : rpc_server_(registry, options), ctx_(std::move(ctx)) {
    auto pair = SocketPair();
    peer_ = std::make_unique<Peer>(std::move(pair->first), limit);
    auto conn = std::make_unique<FdConn>(std::move(pair->second));
    thread_ = std::thread([this, c = std::move(conn)]() mutable {
      Status st = rpc_server_.ServeConnection(ctx_, std::move(c));
      result_ = st.ok() ? std::string("ok") : st.error().text();
      ended_.Notify();
    });
  }
  ~ServedConn() {
    peer_->Shutdown();
    thread_.join();
  }
  Peer& peer() { return *peer_; }
  // Waits (bounded) for ServeConnection to return.
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ended_.WaitUntil(std::chrono::steady_clock::now() + limit);
  }
  // Valid once WaitEnded returned true.
  const std::string& result() const { return result_; }

 private:
  RpcServer rpc_server_;
  ContextPtr ctx_;
  std::unique_ptr<Peer> peer_;
  std::thread thread_;
  std::string result_;
  Event ended_;
};

}  // namespace vorrel::rpc::testing
