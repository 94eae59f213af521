#pragma once

// Exec: runs one program for a peer while the call lasts, streaming its output as it comes,
// feeding it the peer's standard input, and stopping it when its time is up or the call is
// abandoned. The program is found and started as RunCommand starts it (command.h: PATH
// lookup, no shell, no descriptor of the daemon, the same error texts for a program that
// cannot start), but in a session and process group of its own, so that the whole group can
// be signalled.
//
// What it assumes of the call (ExecPeer): one thread may wait for the peer's next input while
// another sends output; the call context is cancelled when the call is abandoned.
//
// Threads: Exec runs on the caller's thread, which starts the program and then supervises it
// (reaps it, enforces the time limit, stops the group when the call is abandoned), and starts
// up to two of its own, both joined before Exec returns:
// - "exec-out" reads the program's output pipes and sends what each read returns. It starts
//   when the first output is waiting in a pipe (until then the supervisor watches the pipes,
//   so that a program that ends without output costs no thread); it exits at end of file on
//   every pipe (when every holder has closed them), or when the supervisor gives up on them
//   after stopping the group;
// - "exec-in" (only when standard input follows) receives the peer's input and writes it to
//   the program; it exits at the end of the peer's input or of the call, after which further
//   input is dropped (ExecPeer::DropStdin) so that the reader behind it is never held up.
// Memory per run: one read buffer of kOutputReadBytes (of kMaxOutputChunk until a read fills
// that) and the input records being written, at most four; a peer that reads slowly slows the
// program through its full pipe instead.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_note.h"
#include "base/context.h"
#include "base/result.h"

namespace vorrel::exec {

// The most output bytes one record carries.
inline constexpr size_t kMaxOutputChunk = 32 * 1024;
// The most output bytes one read of a pipe takes, as much as a full pipe holds: a program that
// writes fast is read in few reads, and each read's bytes go to the peer as records of at most
// kMaxOutputChunk, sent together.
inline constexpr size_t kOutputReadBytes = 64 * 1024;

// The default time between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultGrace{5000};

struct ExecOptions {
  // A name without "/" is looked up on the daemon's PATH (not on one given in `env`).
  std::string program;
  std::vector<std::string> args;
  // Added to the daemon's environment, in order; a later entry of a name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Empty for the daemon's own.
  std::string cwd;
  // Standard input comes from the peer; otherwise it is /dev/null.
  bool stdin = false;
  // Zero for no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds grace = kDefaultGrace;
  // Standard error on a pipe of its own rather than standard output's.
  bool separate_stderr = false;
  // The most output bytes sent; zero for no limit.
  uint64_t max_output = 0;
  // An abandoned call leaves the program running; its output is then drained and dropped.
  bool keep_running = false;
  // The call's note (base/call_note.h), or null: told the program as it would start (after the
  // PATH lookup) and its arguments, which it may refuse before anything starts, and the exit
  // status of a program that exits.
  CallNote* note = nullptr;
};

enum class OutputStream { kStdout, kStderr };

// How the program ended.
struct ExecOutcome {
  // The waitpid status.
  int wait_status = 0;
  // The time limit ended it (the group got SIGTERM at the limit).
  bool timed_out = false;
  // Output was cut at max_output.
  bool truncated = false;
  // Every byte the program wrote, sent or not.
  uint64_t output_bytes = 0;
  // From the start to the reaping.
  std::chrono::microseconds duration{0};
};

// The call a run talks to. ReceiveStdin, TryReceiveStdin and DropStdin run on "exec-in"
// (DropStdin also on the supervising thread); SendOutput on "exec-out"; Finish on the
// supervising thread once "exec-out" has exited.
class ExecPeer {
 public:
  virtual ~ExecPeer() = default;
  // Waits for the next piece of standard input: true with `data` set to its bytes, which lie
  // in `buf` (the peer may swap `buf` for a buffer of its own, keeping the old one), false at
  // the end of the peer's input, or the error that ended the call.
  virtual Result<bool> ReceiveStdin(std::string& buf, std::string_view& data) = 0;
  // The next piece of standard input as ReceiveStdin gives it, but only if it has arrived
  // already: false, without waiting, when none has (or the input has ended or failed, which
  // the next ReceiveStdin tells).
  virtual bool TryReceiveStdin(std::string& buf, std::string_view& data) = 0;
  // Nothing more is received: the peer's further input is dropped as it arrives.
  virtual void DropStdin() = 0;
  // Sends one piece of output (at most kMaxOutputChunk bytes); an error means it cannot be
  // sent, and the rest of the output is drained without sending. With `more`, another piece
  // follows at once: this one may wait for it in the connection's buffer.
  virtual Status SendOutput(OutputStream stream, std::string_view data, bool more) = 0;
  // The program has been reaped and its output drained.
  virtual void Finish(const ExecOutcome& outcome) = 0;
};

// Runs `opts`. Cancelling `ctx` abandons the run: the program's group gets SIGTERM, then
// SIGKILL after the grace period (unless keep_running). Returns once the program has been
// reaped, its output drained, Finish called and both threads joined; or the error of a
// program that could not start (RunCommand's texts: `exec: "NAME": executable file not found
// in $PATH`, "fork/exec PATH: ..."), in which case nothing of the peer was called, or of a
// run whose output thread could not start (the same "fork/exec PATH: ..." form; its group is
// killed and reaped first), in which case no output and no Finish reached the peer. Logs as
// RunCommand does, with field context = "exec".
Result<ExecOutcome> Exec(const Context& ctx, const ExecOptions& opts, ExecPeer& peer);

}  // namespace vorrel::exec
