#pragma once

// How one host ended: the values the fan-out collects and the output prints.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/targets.h"

namespace vorrel::ctl {

// Every host ends in exactly one class, in this order of the summary. kDenied: the daemon's
// access policy refused the call (its error code 7).
enum class HostClass { kOk, kFailed, kError, kDenied, kTimeout, kUnreachable, kRefused, kSkipped };
inline constexpr int kClassCount = 8;

// "ok", "failed", "error", "denied", "timeout", "unreachable", "refused", "skipped".
std::string_view ClassName(HostClass c);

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
};

}  // namespace vorrel::ctl
