#pragma once

// Test helpers that tell when another thread of this process is blocked, so that a test can act
// on a blocked call instead of guessing with a sleep.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vorrel::tls::testing {

// The calling thread's kernel id.
inline pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps (state S), as one blocked in a system call does.
inline bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) return line.find("S (sleeping)") != std::string::npos;
  }
  return false;
}

// Checks `pred` every millisecond until it holds or 10 s pass; returns its last value.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorrel::tls::testing
