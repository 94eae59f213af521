#pragma once

// One program on one host over the Agent service's Exec, as `run` and `sh` make it: the start
// record, standard input sent as the program reads it, output gathered (and handed on line by
// line as it arrives, for -o) up to the output limit, and the host's class read from the typed
// exit record. A daemon without Exec (it answers the unknown-rpc error) is told apart, so that
// the caller can fall back to RunCommand on the same connection.
//
// Threads: RunExec runs on the caller's thread (a fan-out worker) and, when there is standard
// input, one sender thread of its own, which it joins before it returns. LiveCalls is shared by
// all workers and the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "client/connection.h"
#include "ctl/result.h"

namespace vorrel::ctl {

// What every host of a run is asked to do.
struct ExecJob {
  // The encoded ExecRequest with `start` (program, arguments, environment, directory, limits).
  std::string start_record;
  // Standard input for every host, read once; null for none (/dev/null on the host).
  std::shared_ptr<const std::string> input;
  // The most output bytes kept per host (the daemon cuts there too).
  uint64_t max_output = 0;
  // The time limit the program has on the host (0: none); reported in the timeout's text.
  std::chrono::milliseconds program_timeout{0};
  // The program keeps running when the call is abandoned (--detach).
  bool detach = false;
};

// The calls in flight, so that the main thread can abandon them all at the first Ctrl-C.
// Thread-safety: every method from any thread.
class LiveCalls {
 public:
  // Registers `call`; once AbandonAll has run, abandons it at once instead.
  void Add(client::StreamCall* call);
  void Remove(client::StreamCall* call);
  // Abandons every call registered, and every one registered later.
  void AbandonAll();
  bool abandoned() const;

 private:
  mutable Mutex mu_;
  std::set<client::StreamCall*> calls_ VORREL_GUARDED_BY(mu_);
  bool abandoned_ VORREL_GUARDED_BY(mu_) = false;
};

// Receives each line of output as it arrives, the newline dropped; the last piece of output
// without a newline comes once the program has ended. On the worker's thread.
using LineSink = std::function<void(std::string_view line)>;

enum class ExecOutcome {
  // `r` holds the host's result.
  kDone,
  // The daemon has no Exec: nothing ran, and the connection is ready for the next call.
  kNoExec,
};

// Runs `job` on the daemon of `conn` until `deadline`; fills the class, output, exit status,
// signal and truncation of `r`. `lines` may be empty.
ExecOutcome RunExec(client::Connection& conn, const ExecJob& job, client::Deadline deadline,
                    LiveCalls& live, const LineSink& lines, HostResult& r);

}  // namespace vorrel::ctl
