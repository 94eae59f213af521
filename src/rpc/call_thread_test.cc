#include "rpc/call_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/event.h"

namespace vorrel::rpc {
namespace {

using namespace std::chrono_literals;

TEST(CallThread, RunsEachStartOnOneNamedThreadThatParksBetween) {
  std::atomic<int> runs{0};
  Event release;
  std::string name;
  std::thread::id first_thread;
  bool same_thread = true;
  CallThread t("test-call", [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    if (runs.load() == 0) {
      name = buf;
      first_thread = std::this_thread::get_id();
    } else if (first_thread != std::this_thread::get_id()) {
      same_thread = false;
    }
    if (runs.fetch_add(1) == 0) release.Wait();
  });
  ASSERT_TRUE(t.Start().ok());
  // Wait returns only once the run has: it is still blocked here.
  Event waited;
  std::thread waiter([&] {
    t.Wait();
    waited.Notify();
  });
  EXPECT_FALSE(waited.WaitUntil(std::chrono::steady_clock::now() + 50ms));
  release.Notify();
  ASSERT_TRUE(waited.WaitUntil(std::chrono::steady_clock::now() + 10s));
  waiter.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.Start().ok());
    t.Wait();
  }
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(name, "test-call");
  EXPECT_TRUE(same_thread);
  t.Stop();
}

TEST(CallThread, StopWaitsForTheRunInProgress) {
  std::atomic<bool> returned{false};
  Event started;
  Event release;
  {
    CallThread t("test-call", [&] {
      started.Notify();
      release.Wait();
      returned = true;
    });
    ASSERT_TRUE(t.Start().ok());
    ASSERT_TRUE(started.WaitUntil(std::chrono::steady_clock::now() + 10s));
    std::thread releaser([&] { release.Notify(); });
    t.Stop();
    EXPECT_TRUE(returned.load());
    releaser.join();
  }
  // Never started: nothing to stop.
  CallThread idle("test-call", [] {});
  idle.Stop();
}

}  // namespace
}  // namespace vorrel::rpc
