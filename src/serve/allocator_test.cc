#include "serve/allocator.h"

#include <alloca.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace vorrel::serve {
namespace {

constexpr size_t kDeep = 256 * 1024;

// Writes to every page of `bytes` of stack below this frame, as a handshake's deep frames do,
// and returns the lowest address written.
__attribute__((noinline)) uintptr_t touchDeepStack(size_t bytes) {
  volatile char* p = static_cast<volatile char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += 512) p[i] = 1;
  return reinterpret_cast<uintptr_t>(p);
}

bool resident(uintptr_t addr) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char v = 0;
  if (::mincore(reinterpret_cast<void*>(addr & ~(page - 1)), page, &v) != 0) return false;
  return (v & 1) != 0;
}

TEST(ReleaseUnusedStack, GivesBackAThreadsDeepPagesAndKeepsItsLiveFrames) {
  std::thread t([] {
    // Live data of this frame, and of the frames above, must survive the release.
    volatile char frame[512];
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<char>(i * 7);
    const uintptr_t deep = touchDeepStack(kDeep);
    ASSERT_TRUE(resident(deep));
    ReleaseUnusedStack();
    EXPECT_FALSE(resident(deep));
    for (size_t i = 0; i < sizeof frame; ++i) {
      ASSERT_EQ(frame[i], static_cast<char>(i * 7)) << "byte " << i;
    }
    // The pages come back, zeroed, when the thread goes deep again.
    EXPECT_EQ(touchDeepStack(kDeep), deep);
    EXPECT_TRUE(resident(deep));
  });
  t.join();
}

TEST(ReleaseUnusedStack, LeavesTheMainThreadsStackAlone) {
  const uintptr_t deep = touchDeepStack(kDeep);
  ReleaseUnusedStack();
  EXPECT_TRUE(resident(deep));
}

}  // namespace
}  // namespace vorrel::serve
