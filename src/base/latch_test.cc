#include "base/latch.h"

#include <thread>

#include <gtest/gtest.h>

namespace vorrel {
namespace {

TEST(Latch, FirstSetWinsAndLateWaitersReturn) {
  Latch l;
  EXPECT_FALSE(l.IsSet());
  EXPECT_TRUE(l.Set(Error("first")));
  EXPECT_FALSE(l.Set(Error("second")));
  EXPECT_TRUE(l.IsSet());
  EXPECT_EQ(l.error()->text(), "first");
  l.event().Wait();
  EXPECT_EQ(WaitAny({&l.event()}), 0u);

  Latch none;
  std::thread t([&] { none.Set(); });
  none.event().Wait();
  t.join();
  EXPECT_FALSE(none.error().has_value());
}

}  // namespace
}  // namespace vorrel
