#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/call_note.h"
#include "exec/exec.h"
#include "handlers/agent.h"
#include "rpc/stream.h"

namespace vorrel::handlers {
namespace {

// Milliseconds from the peer, bounded so that adding them to a clock reading cannot overflow
// (a century is no limit in practice).
std::chrono::milliseconds boundedMillis(uint64_t ms) {
  constexpr uint64_t kMost = 100ULL * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(ms < kMost ? ms : kMost));
}

exec::ExecOptions optionsOf(const ExecStart& start) {
  exec::ExecOptions opts;
  opts.program = start.program();
  opts.args.assign(start.args().begin(), start.args().end());
  for (const ExecEnv& e : start.env()) opts.env.emplace_back(e.name(), e.value());
  opts.cwd = start.cwd();
  opts.stdin = start.stdin();
  opts.timeout = boundedMillis(start.timeout_ms());
  if (start.has_grace_ms()) opts.grace = boundedMillis(start.grace_ms());
  opts.separate_stderr = start.separate_stderr();
  opts.max_output = start.max_output();
  opts.keep_running = start.keep_running();
  return opts;
}

void appendVarint(std::string& buf, uint64_t v) {
  while (v >= 0x80) {
    buf.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  buf.push_back(static_cast<char>(v));
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

bool OnlyBytesField(std::string_view record, uint8_t tag, std::string_view* bytes) {
  if (record.size() < 2 || static_cast<uint8_t>(record[0]) != tag) return false;
  uint64_t len = 0;
  size_t n = 0;
  if (rpc::ReadVarint(record.substr(1), &len, &n) != rpc::VarintRead::kOk) return false;
  // Only the shortest form of the length, and the field must end the record exactly: then
  // the codec would read the record as this one field and nothing else.
  if (n != varintSize(len) || len != record.size() - 1 - n) return false;
  *bytes = record.substr(1 + n);
  return true;
}

namespace {

// ExecEvent{output: {stream, data}} in its wire form, written straight from the output
// buffer into the stream's send buffer: output records carry all the bytes a run moves, and
// going through an ExecEvent would copy each of them twice more. The form is the codec's own
// (fields in number order, a zero stream left out); bytes need no UTF-8 check. The exec
// tests read these records with the library's parser.
static_assert(STDOUT == 0 && STDERR == 1);

class OutputRecord final : public rpc::PayloadSource {
 public:
  OutputRecord(exec::OutputStream stream, std::string_view data)
      : stderr_(stream == exec::OutputStream::kStderr), data_(data) {}

  Status EncodeAppend(std::string& buf) const override {
    const size_t inner = innerSize();
    buf.push_back('\x0A');  // ExecEvent.output, length-delimited
    appendVarint(buf, inner);
    if (stderr_) buf.append("\x08\x01", 2);
    buf.push_back('\x12');
    appendVarint(buf, data_.size());
    buf.append(data_);
    return OkStatus();
  }
  // Known up front, so that the record is encoded straight into the connection's buffer.
  std::optional<size_t> EncodedSize() const override {
    const size_t inner = innerSize();
    return 1 + varintSize(inner) + inner;
  }

 private:
  // ExecOutput: stream (field 1, varint) when not STDOUT, then data (field 2, bytes).
  size_t innerSize() const {
    return (stderr_ ? 2 : 0) + 1 + varintSize(data_.size()) + data_.size();
  }

  const bool stderr_;
  const std::string_view data_;
};

// The run's side of the call's stream. The feeder thread receives, the output thread sends,
// and the handler's thread sends the last record once the output thread has ended.
class StreamPeer final : public exec::ExecPeer {
 public:
  explicit StreamPeer(ExecRecords& records) : records_(records) {}

  // Implements exec::ExecPeer. A record without input bytes (a second start) carries none
  // and is skipped; one that does not decode ends the input. The record's bytes are taken
  // undecoded: one that is nothing but its input bytes, as peers send them, is written from
  // where it lies; any other goes through the codec.
  Result<bool> ReceiveStdin(std::string& buf, std::string_view& data) override {
    if (failed_) return *std::exchange(failed_, std::nullopt);
    for (;;) {
      Status st = records_.stream().ReceiveBytes(buf);
      if (!st.ok()) {
        if (st.error().IsEof()) return false;
        return std::move(st).error();
      }
      Result<bool> got = stdinOf(buf, data);
      if (!got.ok() || *got) return got;
    }
  }
  bool TryReceiveStdin(std::string& buf, std::string_view& data) override {
    while (!failed_ && records_.stream().TryReceiveBytes(buf)) {
      Result<bool> got = stdinOf(buf, data);
      if (!got.ok()) {
        // Told by the next ReceiveStdin, after the pieces before it have been written.
        failed_ = std::move(got).error();
        return false;
      }
      if (*got) return true;
    }
    return false;
  }
  void DropStdin() override { records_.DiscardFurther(); }
  Status SendOutput(exec::OutputStream stream, std::string_view data, bool more) override {
    OutputRecord record(stream, data);
    return records_.stream().Send(record, /*flush=*/true, /*hold=*/more);
  }
  void Finish(const exec::ExecOutcome& outcome) override {
    ExecEvent event;
    ExecExit* exit = event.mutable_exit();
    if (WIFSIGNALED(outcome.wait_status)) {
      const int sig = WTERMSIG(outcome.wait_status);
      exit->set_signal(sig);
      if (const char* name = ::sigabbrev_np(sig)) exit->set_signal_name(name);
    } else {
      exit->set_exit_status(WEXITSTATUS(outcome.wait_status));
    }
    exit->set_timed_out(outcome.timed_out);
    exit->set_truncated(outcome.truncated);
    exit->set_output_bytes(outcome.output_bytes);
    exit->set_duration_us(static_cast<uint64_t>(outcome.duration.count()));
    // The CloseSend takes the record's last frames along in one write. The call may have
    // been abandoned meanwhile; then there is nobody to tell.
    const VorrelEncoding codec;
    rpc::EncodeFrom<VorrelEncoding, ExecEvent> record(codec, event);
    rpc::Stream& stream = records_.stream();
    if (stream.Send(record, /*flush=*/false).ok()) (void)stream.CloseSend();
  }

 private:
  // ExecRequest.stdin: field 2, length-delimited.
  static constexpr uint8_t kStdinTag = 0x12;

  // The input bytes of the record in `buf`: true with `data` set, false for a record without
  // any (a second start), or the error of one that does not decode.
  Result<bool> stdinOf(std::string& buf, std::string_view& data) {
    if (OnlyBytesField(buf, kStdinTag, &data)) return true;
    if (Status decoded = codec_.Unmarshal(buf, request_); !decoded.ok()) {
      return std::move(decoded).error();
    }
    if (request_.kind_case() != ExecRequest::kStdin) return false;
    buf.swap(*request_.mutable_stdin());
    data = buf;
    return true;
  }

  ExecRecords& records_;
  const VorrelEncoding codec_{};
  // The feeder's own: the record decoded when it is not just input bytes, and the error of one
  // that did not decode, found while taking records without waiting.
  ExecRequest request_;
  std::optional<Error> failed_;
};

}  // namespace

Result<std::unique_ptr<ExecEvent>> Agent::Exec(rpc::CallContext& ctx, ExecRecords& stream) {
  ExecRequest first;
  if (Status st = stream.Receive(first); !st.ok()) return std::move(st).error();
  if (first.kind_case() != ExecRequest::kStart) {
    return Error("exec: the first record is not a start");
  }
  StreamPeer peer(stream);
  exec::ExecOptions opts = optionsOf(first.start());
  opts.note = NoteOf(ctx);
  Result<exec::ExecOutcome> outcome = exec::Exec(ctx, opts, peer);
  if (!outcome.ok()) return std::move(outcome).error();
  // The exit record and CloseSend have gone out already (Finish), before the peer's input
  // ended; there is no last record.
  return std::unique_ptr<ExecEvent>();
}

}  // namespace vorrel::handlers
