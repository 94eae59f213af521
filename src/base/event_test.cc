#include "base/event.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/queue.h"

namespace vorrel {
namespace {

using namespace std::chrono_literals;

TEST(Event, LateWaitersReturnAtOnce) {
  Event e;
  EXPECT_TRUE(e.Notify());
  EXPECT_FALSE(e.Notify());
  e.Wait();
  EXPECT_EQ(WaitAny({&e}), 0u);
}

TEST(Event, WaitAnyTakesTheOneThatFires) {
  Event a, b;
  std::thread t([&] { b.Notify(); });
  EXPECT_EQ(WaitAny({&a, &b}), 1u);
  t.join();
  Event c;
  EXPECT_EQ(WaitAnyUntil({&c}, std::chrono::steady_clock::now() + 10ms), kNoEvent);
}

TEST(Event, CallbackRunsOnceAndNotAfterDestruction) {
  Event e;
  int runs = 0;
  {
    EventCallback cb(e, [&] { ++runs; });
  }
  EventCallback cb2(e, [&] { ++runs; });
  e.Notify();
  e.Notify();
  EXPECT_EQ(runs, 1);
  EventCallback late(e, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Queue, BoundedPushWaitsForRoomOrAbort) {
  Queue<int> q(1);
  EXPECT_TRUE(q.Push(1));
  Event abort;
  std::thread t([&] { abort.Notify(); });
  EXPECT_FALSE(q.Push(2, {&abort}));
  t.join();
  EXPECT_EQ(q.Pop().value(), 1);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(Queue, RendezvousPushReturnsOnlyOnceTaken) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TryPush(1));
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Push(7));
    pushed = true;
  });
  EXPECT_EQ(q.Pop().value(), 7);
  t.join();
  EXPECT_TRUE(pushed);
  Event abort;
  abort.Notify();
  EXPECT_FALSE(q.Push(8, {&abort}));
  EXPECT_FALSE(q.TryPop().has_value());  // the withdrawn offer is gone
}

TEST(Context, ChildIsCancelledWithParentsError) {
  ContextPtr root = Context::Background();
  ContextPtr child = Context::WithMetadata(root, {{"k", "v"}});
  ContextPtr values = Context::WithValuesOf(child);
  EXPECT_FALSE(child->cancelled());
  root->Cancel(Error("stopping"));
  child->done().Wait();
  EXPECT_EQ(child->err()->text(), "stopping");
  EXPECT_FALSE(values->cancelled());
  EXPECT_EQ(values->metadata().at("k"), "v");
}

}  // namespace
}  // namespace vorrel
