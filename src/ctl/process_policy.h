#pragma once

// The process-wide policy of a vorrelctl run that calls daemons, kept out of the fan-out:
// SIGPIPE ignored (a daemon that goes away mid-call must show up as an error value, not end
// the process), the descriptor limit raised (one socket per call in flight), and Ctrl-C
// handled (the first stops starting hosts, the second exits at once with kExitInterrupted).
// One object at a time, owned by the main thread for the length of the fan-out.

namespace vorrel::ctl {

class CallerProcessPolicy {
 public:
  // Applies the policy and installs the SIGINT handler; the count of interrupts starts at 0.
  CallerProcessPolicy();
  // Restores the SIGINT handler found at construction.
  ~CallerProcessPolicy();
  CallerProcessPolicy(const CallerProcessPolicy&) = delete;
  CallerProcessPolicy& operator=(const CallerProcessPolicy&) = delete;

  // Whether Ctrl-C was pressed since construction.
  bool Interrupted() const;
};

}  // namespace vorrel::ctl
