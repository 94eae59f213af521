#include "tests/util/rpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "base/fd.h"

namespace vorrel::testing {
namespace {

struct WireFrame {
  int kind = 0;
  bool done = false;
  uint64_t stream = 0;
  uint64_t message = 0;
  std::string data;
};

Result<uint64_t> readVarint(tls::testing::TlsClient& c) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    Result<std::string> b = c.ReadExactly(1);
    if (!b.ok()) return std::move(b).error();
    if (b->size() != 1) return Error("connection ended inside a varint");
    uint8_t byte = static_cast<uint8_t>((*b)[0]);
    v |= uint64_t(byte & 0x7F) << shift;
    if (byte < 0x80) return v;
  }
  return Error("varint too long");
}

Result<WireFrame> readFrame(tls::testing::TlsClient& c) {
  Result<std::string> h = c.ReadExactly(1);
  if (!h.ok()) return std::move(h).error();
  if (h->size() != 1) return Error("connection ended");
  WireFrame f;
  uint8_t header = static_cast<uint8_t>((*h)[0]);
  f.done = header & 1;
  f.kind = (header & 0x7E) >> 1;
  Result<uint64_t> s = readVarint(c);
  if (!s.ok()) return std::move(s).error();
  Result<uint64_t> m = readVarint(c);
  if (!m.ok()) return std::move(m).error();
  Result<uint64_t> n = readVarint(c);
  if (!n.ok()) return std::move(n).error();
  f.stream = *s;
  f.message = *m;
  Result<std::string> data = c.ReadExactly(*n);
  if (!data.ok()) return std::move(data).error();
  if (data->size() != *n) return Error("connection ended inside a frame");
  f.data = std::move(*data);
  return f;
}

// An Error packet's payload: an 8-byte big-endian code, then the text.
Status decodeErrorPayload(std::string_view data, uint64_t* code, std::string* text) {
  if (data.size() < 8) return Error("short error payload");
  for (int k = 0; k < 8; ++k) *code = (*code << 8) | static_cast<uint8_t>(data[k]);
  text->assign(data.substr(8));
  return OkStatus();
}

}  // namespace

int FreeLoopbackPort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::string EncodeFrame(int kind, uint64_t stream, uint64_t message, std::string_view data) {
  std::string out(1, static_cast<char>((kind << 1) | 1));
  AppendVarint(out, stream);
  AppendVarint(out, message);
  AppendVarint(out, data.size());
  out.append(data);
  return out;
}

std::string LengthDelimited(uint8_t tag, std::string_view bytes) {
  std::string out(1, static_cast<char>(tag));
  AppendVarint(out, bytes.size());
  out.append(bytes);
  return out;
}

Result<WirePacket> ReadPacket(tls::testing::TlsClient& client) {
  Result<WireFrame> first = readFrame(client);
  if (!first.ok()) return std::move(first).error();
  WireFrame f = std::move(*first);
  WirePacket p{f.kind, f.stream, f.message, std::move(f.data)};
  while (!f.done) {
    Result<WireFrame> next = readFrame(client);
    if (!next.ok()) return std::move(next).error();
    if (next->kind != p.kind || next->stream != p.stream || next->message != p.message) {
      return Error("frame of another packet inside a packet");
    }
    p.data += next->data;
    f.done = next->done;
  }
  return p;
}

Result<CallReply> CallUnary(tls::testing::TlsClient& client, uint64_t stream,
                            std::string_view path, std::string_view request) {
  std::string out = EncodeFrame(kInvokePacket, stream, 1, path) +
                    EncodeFrame(kMessagePacket, stream, 2, request) +
                    EncodeFrame(kCloseSendPacket, stream, 3, "");
  VORREL_RETURN_IF_ERROR(client.Write(out));
  Result<WirePacket> p = ReadPacket(client);
  if (!p.ok()) return std::move(p).error();
  if (p->stream != stream) return Error("answer on another stream");
  if (p->kind == kErrorPacket) {
    CallReply r;
    VORREL_RETURN_IF_ERROR(decodeErrorPayload(p->data, &r.code, &r.error));
    return r;
  }
  if (p->kind != kMessagePacket || p->message != 1) {
    return Error("unexpected packet kind " + std::to_string(p->kind));
  }
  CallReply r;
  r.ok = true;
  r.record = std::move(p->data);
  Result<WirePacket> close = ReadPacket(client);
  if (!close.ok()) return std::move(close).error();
  if (close->kind != kCloseSendPacket || close->stream != stream || close->message != 2 ||
      !close->data.empty()) {
    return Error("no CloseSend (s, 2) after the reply");
  }
  return r;
}

Status StreamCall::send(int kind, std::string_view data) {
  return client_.Write(EncodeFrame(kind, stream_, message_++, data));
}

Result<WirePacket> StreamCall::Next() {
  Result<WirePacket> p = ReadPacket(client_);
  if (!p.ok()) return std::move(p).error();
  if (p->stream != stream_) return Error("packet of stream " + std::to_string(p->stream));
  return p;
}

Result<uint64_t> SendStreamStart(tls::testing::TlsClient& client, uint64_t stream,
                                 std::string_view path, const std::vector<std::string>& requests) {
  uint64_t message = 1;
  std::string out = EncodeFrame(kInvokePacket, stream, message++, path);
  for (const std::string& r : requests) {
    out += EncodeFrame(kMessagePacket, stream, message++, r);
    // Written in pieces, so that a large transfer is not held in memory twice.
    if (out.size() >= (size_t{1} << 20)) {
      VORREL_RETURN_IF_ERROR(client.Write(out));
      out.clear();
    }
  }
  VORREL_RETURN_IF_ERROR(client.Write(out));
  return message;
}

Result<StreamReply> CallStream(tls::testing::TlsClient& client, uint64_t stream,
                               std::string_view path, const std::vector<std::string>& requests) {
  Result<uint64_t> next = SendStreamStart(client, stream, path, requests);
  if (!next.ok()) return std::move(next).error();
  VORREL_RETURN_IF_ERROR(client.Write(EncodeFrame(kCloseSendPacket, stream, *next, "")));
  StreamReply reply;
  for (uint64_t expected = 1;; ++expected) {
    Result<WirePacket> p = ReadPacket(client);
    if (!p.ok()) return std::move(p).error();
    if (p->stream != stream || p->message != expected) {
      return Error("packet (" + std::to_string(p->stream) + ", " + std::to_string(p->message) +
                   ") where (" + std::to_string(stream) + ", " + std::to_string(expected) +
                   ") was due");
    }
    if (p->kind == kMessagePacket) {
      reply.records.push_back(std::move(p->data));
    } else if (p->kind == kCloseSendPacket) {
      reply.ok = true;
      return reply;
    } else if (p->kind == kErrorPacket) {
      VORREL_RETURN_IF_ERROR(decodeErrorPayload(p->data, &reply.code, &reply.error));
      return reply;
    } else {
      return Error("unexpected packet kind " + std::to_string(p->kind));
    }
  }
}

Result<std::unique_ptr<tls::testing::TlsClient>> ConnectToDaemon(int port, Duration timeout) {
  tls::testing::ClientOptions opts;
  opts.timeout = timeout;
  return tls::testing::TlsClient::Connect(port, opts);
}

Result<Daemon> StartInsecureDaemon(const DaemonOptions& options) {
  std::string last_output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    if (port <= 0) return Error("no free loopback port");
    RunOptions opts(options.wrapper);
    std::vector<std::string> args = {VorrelBinary(), "--insecure",  "--address",
                                     "127.0.0.1",    "--port",      std::to_string(port),
                                     "--loglevel",   options.loglevel,       "--config",
                                     options.cwd + "/none.toml"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = options.env;
    opts.cwd = options.cwd;
    Result<std::unique_ptr<Process>> p = Process::Start(opts);
    if (!p.ok()) return std::move(p).error();
    if ((*p)->WaitForOutput(Process::Stream::kOut, "Starting vorrel on", Duration(10000))) {
      return Daemon{std::move(*p), port};
    }
    last_output = (*p)->Output(Process::Stream::kOut) + (*p)->Output(Process::Stream::kErr);
  }
  return Error("the daemon did not start: " + last_output);
}

int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace vorrel::testing
