#pragma once

// A peer of the built daemon for end-to-end tests: starts the daemon in insecure mode on a
// free loopback port and speaks the frame protocol to it over TLS by hand. A unary call is
// Invoke (s, 1) with the method path, Message (s, 2) with the request record's bytes and
// CloseSend (s, 3); the daemon answers Message (s, 1) and CloseSend (s, 2), or one Error (s, 1)
// whose payload is an 8-byte big-endian code and the error's text. Requests and replies are
// bytes: each test encodes and checks its records by hand. One thread per client.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tests/util/test_util.h"
#include "tls/testing/tls_client.h"

namespace vorrel::testing {

// A port that was free a moment ago on 127.0.0.1.
int FreeLoopbackPort();

// Packet kinds on the wire.
inline constexpr int kInvokePacket = 1;
inline constexpr int kMessagePacket = 2;
inline constexpr int kErrorPacket = 3;
inline constexpr int kClosePacket = 5;
inline constexpr int kCloseSendPacket = 6;

// Appends `v` as a base-128 varint, shortest form.
void AppendVarint(std::string& out, uint64_t v);
// One done frame: header byte (kind << 1 | 1), stream ID, message ID, data length, data.
std::string EncodeFrame(int kind, uint64_t stream, uint64_t message, std::string_view data);
// A length-delimited record field: the tag byte, the varint length, the bytes.
std::string LengthDelimited(uint8_t tag, std::string_view bytes);

struct WirePacket {
  int kind = 0;
  uint64_t stream = 0;
  uint64_t message = 0;
  std::string data;
};

// Reads the frames of one packet up to the one marked done.
Result<WirePacket> ReadPacket(tls::testing::TlsClient& client);

// What a unary call gave back: the reply record's bytes, or the Error packet's code and text.
struct CallReply {
  bool ok = false;
  std::string record;
  uint64_t code = 0;
  std::string error;
};

// One unary call on stream `stream` of an open connection. Fails when the daemon's answer
// breaks the call's packet sequence or the connection ends.
Result<CallReply> CallUnary(tls::testing::TlsClient& client, uint64_t stream,
                            std::string_view path, std::string_view request);

// One streaming call on stream `stream` of an open connection, packet by packet: each packet
// sent takes the stream's next message ID (Invoke 1, then 2, 3, ...).
class StreamCall {
 public:
  StreamCall(tls::testing::TlsClient& client, uint64_t stream) : client_(client), stream_(stream) {}

  Status Invoke(std::string_view path) { return send(kInvokePacket, path); }
  Status Send(std::string_view record) { return send(kMessagePacket, record); }
  Status CloseSend() { return send(kCloseSendPacket, ""); }
  Status Close() { return send(kClosePacket, ""); }
  // The daemon's next packet, which must be of this call's stream.
  Result<WirePacket> Next();

 private:
  Status send(int kind, std::string_view data);

  tls::testing::TlsClient& client_;
  const uint64_t stream_;
  uint64_t message_ = 1;
};

// What a streaming call gave back: the daemon's Message records in order, then either its
// CloseSend (ok) or an Error packet's code and text.
struct StreamReply {
  std::vector<std::string> records;
  bool ok = false;
  uint64_t code = 0;
  std::string error;
};

// Sends Invoke (s, 1) with `path` and each of `requests` as a Message (s, 2), (s, 3), ...;
// returns the next message ID. Nothing more: the caller ends its side, or does not.
Result<uint64_t> SendStreamStart(tls::testing::TlsClient& client, uint64_t stream,
                                 std::string_view path, const std::vector<std::string>& requests);

// A streaming call on stream `stream`: SendStreamStart, CloseSend, then the daemon's packets up
// to its CloseSend or Error. Fails when they break the call's packet sequence (message IDs 1,
// 2, ... on the call's stream) or the connection ends.
Result<StreamReply> CallStream(tls::testing::TlsClient& client, uint64_t stream,
                               std::string_view path, const std::vector<std::string>& requests);

// Opens a TLS connection to the daemon on 127.0.0.1:`port`; every read and write of it is
// bounded by `timeout`.
Result<std::unique_ptr<tls::testing::TlsClient>> ConnectToDaemon(int port, Duration timeout);

struct DaemonOptions {
  // The daemon's whole environment ("NAME=value" entries).
  std::vector<std::string> env;
  // Its working directory; the configuration file it is pointed at (which does not exist)
  // is named there too, so that no file of the host is read.
  std::string cwd;
  // Program and arguments that run the daemon (for instance `unshare ... sh -c 'exec "$0"
  // "$@"'` or `setpriv ...`); they must exec it in place so that the process is the daemon.
  std::vector<std::string> wrapper;
  // The --loglevel given to the daemon.
  std::string loglevel = "debug";
};

struct Daemon {
  std::unique_ptr<Process> process;
  int port = 0;
};

// Starts the built daemon with --insecure on 127.0.0.1, a free port and the log level, and
// waits (bounded) for its start-up line. A port taken in between is retried on another.
Result<Daemon> StartInsecureDaemon(const DaemonOptions& options);

// The number of threads of process `pid` (the Threads: line of its status), or -1.
int ThreadCount(pid_t pid);

}  // namespace vorrel::testing
