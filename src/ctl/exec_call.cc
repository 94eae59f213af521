#include "ctl/exec_call.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "access/policy.h"
#include "base/duration.h"
#include "proto/records.h"

namespace vorrel::ctl {

namespace {

// What the daemon's record of input carries at most, as the schema asks.
constexpr size_t kInputPiece = 32768;
// The largest output buffer reserved up front; beyond it the buffer grows as output comes.
constexpr uint64_t kMaxReserve = uint64_t{64} << 20;

// The answer of a daemon from before the Agent service to any of its paths.
bool isUnknownRpc(const Error& e) {
  return e.Code() == 0 && e.text().find("unknown rpc: \"/vorrel.Agent/Exec\"") != std::string::npos;
}

// Hands complete lines of `output` from `*from` on to `lines`; with `all`, the rest too.
void passLines(const std::string& output, size_t* from, bool all, const LineSink& lines) {
  for (;;) {
    size_t nl = output.find('\n', *from);
    if (nl == std::string::npos) break;
    lines(std::string_view(output).substr(*from, nl - *from));
    *from = nl + 1;
  }
  if (all && *from < output.size()) {
    lines(std::string_view(output).substr(*from));
    *from = output.size();
  }
}

void classifyExit(const ExecExit& exit, const ExecJob& job, HostResult& r) {
  r.truncated = exit.truncated();
  r.output_bytes = exit.output_bytes();
  if (exit.status_case() == ExecExit::kSignal) {
    r.signal = exit.signal_name().empty() ? std::to_string(exit.signal()) : exit.signal_name();
  } else {
    r.exit_status = exit.exit_status();
  }
  if (exit.timed_out()) {
    r.cls = HostClass::kTimeout;
    r.error = "stopped on the host after --timeout " + FormatDuration(job.program_timeout);
    return;
  }
  if (exit.status_case() == ExecExit::kSignal) {
    r.cls = HostClass::kFailed;
    r.error = "signal: " + r.signal;
    return;
  }
  if (exit.exit_status() != 0) {
    r.cls = HostClass::kFailed;
    r.error = "exit status " + std::to_string(exit.exit_status());
    return;
  }
  r.cls = HostClass::kOk;
}

}  // namespace

void LiveCalls::Add(client::StreamCall* call) {
  MutexLock l(mu_);
  if (abandoned_) {
    call->Abandon();
    return;
  }
  calls_.insert(call);
}

void LiveCalls::Remove(client::StreamCall* call) {
  MutexLock l(mu_);
  calls_.erase(call);
}

void LiveCalls::AbandonAll() {
  MutexLock l(mu_);
  abandoned_ = true;
  // Abandon only shuts a socket down: it does not wait, so holding the lock is fine.
  for (client::StreamCall* c : calls_) c->Abandon();
}

bool LiveCalls::abandoned() const {
  MutexLock l(mu_);
  return abandoned_;
}

ExecOutcome RunExec(client::Connection& conn, const ExecJob& job, client::Deadline deadline,
                    LiveCalls& live, const LineSink& lines, HostResult& r) {
  const auto failure = [&r, &job](const Error& e) {
    switch (client::FailureOf(e)) {
      case client::Failure::kTimeout:
        r.cls = HostClass::kTimeout;
        break;
      case client::Failure::kUnreachable:
        r.cls = HostClass::kUnreachable;
        break;
      case client::Failure::kRefused:
        r.cls = HostClass::kRefused;
        break;
      case client::Failure::kConnectionLost:
        r.cls = HostClass::kError;
        break;
    }
    r.error = client::FailureText(e);
    if (r.cls == HostClass::kTimeout) {
      r.error += job.detach ? "; the program keeps running on the host (--detach)"
                            : "; the program is stopped on the host";
    }
  };
  auto call = conn.Stream("/vorrel.Agent/Exec", deadline);
  if (!call.ok()) {
    failure(call.error());
    return ExecOutcome::kDone;
  }
  client::StreamCall& c = **call;
  live.Add(&c);

  // The sender: the start record, the input in pieces, CloseSend. On its own thread when
  // there is input, so that a program that writes while it reads (cat) never waits for us to
  // send while we wait for it to write. `stop` ends it early when the daemon has answered.
  std::atomic<bool> stop{false};
  Status sent = OkStatus();
  const auto send = [&] {
    sent = c.Send(job.start_record);
    if (job.input != nullptr) {
      const std::string_view in = *job.input;
      for (size_t off = 0; sent.ok() && off < in.size() && !stop.load(); off += kInputPiece) {
        ExecRequest piece;
        piece.set_stdin(std::string(in.substr(off, kInputPiece)));
        sent = c.Send(piece.SerializeAsString());
      }
    }
    if (sent.ok() && !stop.load()) sent = c.CloseSend();
  };
  std::thread sender;
  if (job.input != nullptr) {
    try {
      sender = std::thread(send);
    } catch (const std::system_error&) {
      send();
    }
  } else {
    // One record: the start and CloseSend leave in one write, with the Invoke.
    sent = c.SendLast(job.start_record);
  }

  size_t passed = 0;
  uint64_t kept = 0;
  std::optional<Error> failed;
  std::optional<Error> answered;
  for (;;) {
    auto in = c.Receive();
    if (!in.ok()) {
      failed = std::move(in).error();
      break;
    }
    if (in->kind == client::Incoming::Kind::kEnd) break;
    if (in->kind == client::Incoming::Kind::kError) {
      answered = std::move(*in->error);
      break;
    }
    ExecEvent event;
    if (!event.ParseFromString(in->record)) {
      failed = Error::OfClass(client::kConnectionLost, "protocol error: a record that is not an ExecEvent");
      c.Abandon();
      break;
    }
    if (event.has_output()) {
      const std::string& data = event.output().data();
      // Held once, in a buffer of the size it will need at most: growing by doubling would
      // hold up to twice the output. Pages not written to take no memory.
      if (kept == 0 && !lines) {
        r.output.reserve(static_cast<size_t>(std::min<uint64_t>(job.max_output, kMaxReserve)));
      }
      const uint64_t room = job.max_output - std::min(job.max_output, kept);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(room, data.size()));
      if (data.size() > n) r.truncated = true;
      r.output.append(data, 0, n);
      kept += n;
      if (lines) {
        // Printed lines are not kept: only the piece after the last newline waits here.
        passLines(r.output, &passed, false, lines);
        r.output.erase(0, passed);
        passed = 0;
      }
    } else if (event.has_exit()) {
      classifyExit(event.exit(), job, r);
      r.exec_exit = true;
    }
  }
  stop.store(true);
  if (sender.joinable()) sender.join();
  live.Remove(&c);

  if (answered.has_value() && isUnknownRpc(*answered)) return ExecOutcome::kNoExec;
  if (lines) {
    passLines(r.output, &passed, true, lines);
    r.output.clear();
    r.streamed = true;
  }
  if (failed.has_value()) {
    const bool exited = r.exec_exit;
    if (live.abandoned()) {
      r.cls = HostClass::kError;
      r.error = job.detach ? "interrupted; the program keeps running on the host (--detach)"
                           : "interrupted; the program is stopped on the host";
      r.left_running = job.detach;
    } else if (!exited) {
      failure(*failed);
    }
    return ExecOutcome::kDone;
  }
  if (answered.has_value()) {
    // A refusal by the daemon's access policy is its own class, as for every other call.
    r.cls = answered->Code() == access::kPermissionDeniedCode ? HostClass::kDenied
                                                               : HostClass::kError;
    r.error = answered->text();
    return ExecOutcome::kDone;
  }
  if (!sent.ok() && !r.exec_exit) {
    failure(sent.error());
    return ExecOutcome::kDone;
  }
  if (!r.exec_exit) {
    r.cls = HostClass::kError;
    r.error = "protocol error: the call ended without an exit record";
  }
  return ExecOutcome::kDone;
}

}  // namespace vorrel::ctl
