#include "serve/allocator.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace vorrel::serve {

void ConfigureAllocator() {
  // Blocks of 128 KiB and more (read buffers of large packets, large replies) are mapped on
  // their own and go back to the system when freed. Without a fixed threshold the allocator
  // raises it after the first large free, and memory of large calls stays with the process.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One arena per CPU the daemon may run on, at least 8 and at most 16, instead of up to eight
  // per CPU. Each arena keeps memory of its own: with 64 of them, 1,000 connections that came
  // and went left the process at 1.36 times its idle size and its idle private memory at
  // 6.8 MB; with 8 or 16 it returns to its idle size (2.7 and 3.1 MB private). Too few cost
  // time instead: a handshake allocates much that the per-thread cache does not take, and a
  // thread preempted while it holds an arena's lock stalls every thread of that arena. On 3
  // CPUs, the handshakes of 8 clients (perf_bench --handshakes) cost 1.14 times the CPU of the
  // bare server with 2 arenas, 0.93 times with 8 (the sizes: tests/bench/perf_bench).
  cpu_set_t cpus;
  const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  mallopt(M_ARENA_MAX, std::clamp(n, 8, 16));
}

namespace {

// The lowest address of the calling thread's stack, looked up once per thread; 0 for the main
// thread or when it cannot be told.
uintptr_t stackLow() {
  thread_local const uintptr_t low = [] {
    if (::gettid() == ::getpid()) return uintptr_t{0};
    uintptr_t out = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return out;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) out = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
    return out;
  }();
  return low;
}

}  // namespace

void ReleaseUnusedStack() {
  const uintptr_t low = stackLow();
  if (low == 0) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Everything below this frame is dead but for the frame of the system call below, which a
  // kilobyte below it holds with room to spare.
  volatile char here = 0;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(&here) - 1024) & ~(page - 1);
  if (end <= low) return;
  // Best effort: a refusal leaves the pages where they are.
  (void)::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

MemoryTrimmer::~MemoryTrimmer() { Stop(); }

Status MemoryTrimmer::Start(std::function<void()> before_trim) {
  before_trim_ = std::move(before_trim);
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vorrel-trim");
      run();
    });
  } catch (const std::system_error& e) {
    return Error::Wrap("could not start memory trimmer", Error(e.what()));
  }
  return OkStatus();
}

void MemoryTrimmer::MemoryFreed() {
  MutexLock lock(mu_);
  if (pending_) return;
  pending_ = true;
  cv_.NotifyAll();
}

void MemoryTrimmer::Stop() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }
  thread_.join();
}

void MemoryTrimmer::run() {
  mu_.Lock();
  for (;;) {
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return pending_ || stopped_;
    });
    if (stopped_) break;
    // Let the connections that end together end first: one trim for all of them.
    cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + kDelay, [&] {
      mu_.AssertHeld();
      return stopped_;
    });
    if (stopped_) break;
    pending_ = false;
    // Unlocked while trimming: MemoryFreed must not wait for a trim.
    mu_.Unlock();
    before_trim_();
    ::malloc_trim(0);
    mu_.Lock();
  }
  mu_.Unlock();
}

}  // namespace vorrel::serve
