#pragma once

// How one host ended: the values the fan-out collects and the output prints.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/targets.h"

namespace vorrel::ctl {

// Every host ends in exactly one class, in this order of the summary. kDenied: the daemon's
// access policy refused the call (its error code 7).
enum class HostClass { kOk, kFailed, kError, kDenied, kTimeout, kUnreachable, kRefused, kSkipped };
inline constexpr int kClassCount = 8;

// "ok", "failed", "error", "denied", "timeout", "unreachable", "refused", "skipped".
std::string_view ClassName(HostClass c);

// What `info` learnt of a host (the Agent service's InfoResponse).
struct HostInfo {
  std::string version;
  std::string hostname;
  std::string kernel;
  uint64_t uptime_s = 0;
  std::string identity;
  std::string fingerprint;
  std::vector<std::string> features;
};

struct HostResult {
  Target target;
  HostClass cls = HostClass::kOk;
  // The program's exit status when known (0 for ok, N for "exit status N").
  std::optional<int> exit_status;
  // What the host printed or answered (trimmed, as the daemon sends it).
  std::string output;
  // Why the host did not end ok; empty for ok.
  std::string error;
  std::chrono::milliseconds elapsed{0};
  // For the service verbs' fleet summary: the state the host ended in ("active", "CHANGED").
  std::string state;
  // For copy, on a host that ended ok: whether its file was written (false: it already had
  // this content, mode and owner).
  std::optional<bool> changed;

  // run and sh. The name of the signal that ended the program ("TERM"), or empty.
  std::string signal;
  // The output was cut at the limit; output_bytes is what the program wrote, all of it.
  bool truncated = false;
  uint64_t output_bytes = 0;
  // Exec's exit record came (the class is the program's).
  bool exec_exit = false;
  // The daemon has no Exec: the program ran over RunCommand.
  bool no_exec = false;
  // The call was abandoned and the program keeps running on the host (--detach).
  bool left_running = false;
  // Every line of the output was printed as it arrived (-o).
  bool streamed = false;
  // info.
  std::optional<HostInfo> info;
};

}  // namespace vorrel::ctl
