#pragma once

// The audit file: one JSON line per call, appended when the call ends, and one per refused
// handshake. A call fills a Record as it goes (who, what, how many bytes) and hands it to
// AuditLog::Write at its end, whatever the end was.
//
// The file is opened with O_APPEND and reopened when its path no longer names the open file
// (logrotate moved it away), so rotation needs no signal and no restart. Each line goes out in
// one write(2) on the O_APPEND descriptor, which the kernel places whole at the end of the
// file, so lines of concurrent calls never mix.
//
// A line that cannot be written (the file cannot be opened, the disk is full) puts the log in
// an unavailable state: Available() fails with "audit unavailable" and callers refuse calls
// instead of running them unrecorded. The next Write that succeeds (every refused call still
// writes its own line) ends that state. The failure is logged at error level once when the
// state begins, and at info level when it ends.
//
// Thread-safety: every method from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vorrel::audit {

// The code of the error that refuses a call while the audit file cannot be written.
inline constexpr uint64_t kAuditUnavailableCode = 14;

enum class Outcome {
  kOk,       // the call succeeded
  kError,    // it failed, or was abandoned by the peer
  kDenied,   // the policy refused it
  kRefused,  // the connection never got to a call: its handshake failed
};

// One line. The time and the start of the duration are taken when the record is made.
struct Record {
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::string peer;         // "address:port"
  std::string identity;     // the client certificate's common name; empty without one
  std::string fingerprint;  // its SHA-256, lower-case hex; empty without one
  std::string method;       // "RunCommand"; empty for a refused handshake
  // What the call acts on: a program and its arguments, a unit, or a path.
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> unit;
  std::optional<std::string> path;

  Outcome outcome = Outcome::kOk;
  uint64_t code = 0;
  // The error's text (or the TLS reason of a refused handshake); empty for ok.
  std::string error;
  std::optional<int> exit_status;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

// The JSON line of `record` (with its newline), its duration measured up to `now`. Members in
// this order: time (RFC 3339 UTC with nanoseconds), peer, identity, fingerprint, method,
// program and args or unit or path (only those set), outcome, code, error (when not empty),
// exit_status (when known), bytes_in, bytes_out, duration_ms (to the microsecond). Texts are
// escaped as the JSON log output escapes them; bytes that are not UTF-8 are written as
// U+FFFD.
std::string FormatLine(const Record& record, std::chrono::steady_clock::time_point now);

class AuditLog {
 public:
  // Opens (creating it, mode 0600) the audit file at `path`. Never fails: a file that cannot
  // be opened makes the log unavailable until a Write manages to open it.
  explicit AuditLog(std::string path);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends the line of `record`. Fails with "audit unavailable: <why>" (code 14).
  Status Write(const Record& record);

  // Fails with the "audit unavailable: <why>" error of the last failed write, until a write
  // succeeds again. Cheap: callers ask before every call.
  Status Available() const;

  const std::string& path() const { return path_; }

 private:
  // Opens the path anew and makes it the descriptor written to. REQUIRES: mu_ held.
  Result<std::shared_ptr<const UniqueFd>> reopen() VORREL_REQUIRES(mu_);
  // Records the result of one write and logs a change of state.
  Status settle(Status written);

  // Set at construction, then read-only.
  const std::string path_;

  mutable Mutex mu_;
  // Shared with writes in flight, which hold it while mu_ is released, so a reopen by another
  // thread never closes a descriptor under a write.
  std::shared_ptr<const UniqueFd> fd_ VORREL_GUARDED_BY(mu_);
  // The open file's device and inode, to tell whether the path still names it.
  dev_t dev_ VORREL_GUARDED_BY(mu_) = 0;
  ino_t ino_ VORREL_GUARDED_BY(mu_) = 0;
  // The error of the last failed write, while unavailable.
  std::optional<Error> failure_ VORREL_GUARDED_BY(mu_);
  // Whether failure_ is set, for the checks of every call, which take no lock while the log is
  // available. Written under mu_.
  std::atomic<bool> unavailable_{false};
};

}  // namespace vorrel::audit
