#pragma once

// The fan-out: runs one piece of work per target on a bounded set of worker threads, at most
// `parallel` at once, optionally in rolling batches with a failure threshold, and hands the
// results to the main thread as they end.
//
// Threads: `min(parallel, targets)` workers, started by Start(). Each takes the next target,
// runs the work and posts the result; it exits when no target is left to start (all started,
// a batch threshold was passed, or StopStarting() was called). The destructor and Join() wait
// for them, so a running call is never abandoned by a worker; the work itself bounds its time
// (connect and call deadlines).
//
// Thread-safety: Start, Wait, StopStarting, Join and the destructor from the owning (main)
// thread; the work runs on worker threads and must be safe to run concurrently.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "ctl/result.h"

namespace vorrel::ctl {

// A count, or a percentage of the number of targets ("10" or "10%").
struct Threshold {
  int64_t value = 0;
  bool percent = false;
  // The count for `total` targets; a percentage rounds up, and at least 1 for a batch.
  int64_t Of(size_t total) const;
};
// Parses "N" or "N%" (N ≥ 0; a percentage at most 100).
std::optional<Threshold> ParseThreshold(std::string_view text);

struct FanoutOptions {
  int parallel = 64;
  // Rolling batches: the next batch starts when every host of the one before has ended.
  std::optional<Threshold> batch;
  // Once more hosts than this have not ended ok, no new batch (or, without batches, no new
  // host) starts and the rest end "skipped".
  std::optional<Threshold> max_fail;
};

struct FanoutCounts {
  size_t total = 0;
  size_t running = 0;
  size_t ended = 0;
  size_t not_started = 0;
  size_t by_class[kClassCount] = {};
};

class Fanout {
 public:
  // Runs on a worker thread for one target.
  using Work = std::function<HostResult(const Target&)>;

  Fanout(std::vector<Target> targets, FanoutOptions options, Work work);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  void Start();
  // Waits until a result is there or `until` passes; returns the results posted since the
  // last call (skipped hosts included, once they are decided), in the order they ended.
  std::vector<HostResult> Wait(std::chrono::steady_clock::time_point until);
  // Whether every worker has nothing left to do and every result has been taken.
  bool Finished();
  // Starts no further host; the ones running go on to their end. Those not started stay
  // unreported (counted in not_started).
  void StopStarting();
  FanoutCounts Counts();
  // Waits for the workers to exit.
  void Join();

 private:
  void worker();
  // After a host ends: the batch and threshold bookkeeping. REQUIRES: mu_ held.
  void afterEnd() VORREL_REQUIRES(mu_);
  bool overThreshold() const VORREL_REQUIRES(mu_);
  void skipRest() VORREL_REQUIRES(mu_);

  // Set at construction, then read-only.
  const std::vector<Target> targets_;
  const FanoutOptions options_;
  const Work work_;
  const size_t batch_size_;

  Mutex mu_;
  // Wakes waiting workers: a new batch may start, or there is nothing left to start.
  CondVar work_cv_;
  // Wakes the main thread: a result was posted, or a worker exited.
  CondVar main_cv_;
  // The next target to start, and the end of the batch that may start now.
  size_t next_ VORREL_GUARDED_BY(mu_) = 0;
  size_t batch_end_ VORREL_GUARDED_BY(mu_) = 0;
  bool stop_ VORREL_GUARDED_BY(mu_) = false;
  size_t running_ VORREL_GUARDED_BY(mu_) = 0;
  size_t not_ok_ VORREL_GUARDED_BY(mu_) = 0;
  size_t workers_left_ VORREL_GUARDED_BY(mu_) = 0;
  FanoutCounts counts_ VORREL_GUARDED_BY(mu_);
  std::vector<HostResult> posted_ VORREL_GUARDED_BY(mu_);

  // Owner thread only.
  std::vector<std::thread> threads_;
};

}  // namespace vorrel::ctl
