#include "ctl/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorrel::ctl {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<Target> targets(size_t n) {
  std::vector<Target> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"h" + std::to_string(i), "h", static_cast<uint16_t>(i + 1)});
  return out;
}

// Runs the fan-out to its end; returns the results in the order they were handed over.
std::vector<HostResult> drain(Fanout& f) {
  std::vector<HostResult> all;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  while (!f.Finished() && Clock::now() < give_up) {
    for (HostResult& r : f.Wait(Clock::now() + std::chrono::milliseconds(50))) all.push_back(std::move(r));
  }
  f.Join();
  return all;
}

TEST(Fanout, NeverRunsMoreThanParallelAtOnce) {
  // The first calls wait at a barrier until `parallel` of them run at once, so a fan-out that
  // ran them one after another would leave the peak at 1. The wait is bounded: such a fan-out
  // fails within seconds instead of hanging, and the calls after the barrier pass through.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  bool opened = false;
  FanoutOptions o;
  o.parallel = 3;
  Fanout f(targets(20), o, [&](const Target& t) {
    {
      std::unique_lock<std::mutex> lock(mu);
      peak = std::max(peak, ++running);
      if (running == 3) opened = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return opened; });
      opened = true;
      --running;
    }
    HostResult r;
    r.target = t;
    return r;
  });
  f.Start();
  auto all = drain(f);
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(f.Counts().by_class[static_cast<int>(HostClass::kOk)], 20u);
}

TEST(Fanout, BatchesStopOnceMoreThanMaxFailDidNotEndOk) {
  struct Row {
    const char* name;
    Threshold batch;
    Threshold max_fail;
    size_t failing;  // the first `failing` targets fail
    size_t started;
    size_t skipped;
  };
  const Row rows[] = {
      {"first batch over", {2, false}, {1, false}, 3, 2, 8},
      {"second batch over", {2, false}, {2, false}, 3, 4, 6},
      {"never over", {2, false}, {3, false}, 3, 10, 0},
      {"percentages", {20, true}, {10, true}, 2, 2, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<size_t> started{0};
    FanoutOptions o;
    o.parallel = 4;
    o.batch = row.batch;
    o.max_fail = row.max_fail;
    Fanout f(targets(10), o, [&](const Target& t) {
      ++started;
      HostResult r;
      r.target = t;
      r.cls = t.port <= row.failing ? HostClass::kFailed : HostClass::kOk;
      return r;
    });
    f.Start();
    auto all = drain(f);
    EXPECT_EQ(started.load(), row.started);
    EXPECT_EQ(all.size(), 10u);
    EXPECT_EQ(f.Counts().by_class[static_cast<int>(HostClass::kSkipped)], row.skipped);
    // The skipped are the targets after the last started one, in order.
    for (size_t i = 0; i < row.skipped; ++i) {
      const HostResult& r = all[all.size() - row.skipped + i];
      EXPECT_EQ(r.cls, HostClass::kSkipped);
      EXPECT_EQ(r.target.port, 10 - row.skipped + i + 1);
    }
  }
}

TEST(Fanout, StopStartingLeavesTheRestUnreported) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  FanoutOptions o;
  o.parallel = 2;
  Fanout f(targets(10), o, [&](const Target& t) {
    ++started;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HostResult r;
    r.target = t;
    return r;
  });
  f.Start();
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (started.load() < 2 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.StopStarting();
  release = true;
  auto all = drain(f);
  EXPECT_EQ(all.size(), 2u);
  FanoutCounts c = f.Counts();
  EXPECT_EQ(c.not_started, 8u);
  EXPECT_EQ(c.running, 0u);
  EXPECT_EQ(c.ended, 2u);
}

}  // namespace
}  // namespace vorrel::ctl
