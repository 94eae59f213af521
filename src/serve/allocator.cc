#include "serve/allocator.h"

#include <malloc.h>
#include <pthread.h>

#include <system_error>

namespace vorrel::serve {

void ConfigureAllocator() {
  // Blocks of 128 KiB and more (read buffers of large packets, large replies) are mapped on
  // their own and go back to the system when freed. Without a fixed threshold the allocator
  // raises it after the first large free, and memory of large calls stays with the process.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Two arenas instead of one per thread (up to eight per core): freed memory of ended
  // connections is kept per arena, so with an arena per connection thread 1,000 connections
  // that came and went left the process at several times its idle size; with two it returns
  // to it (measured with tests/bench/perf_bench). The per-call allocations are few enough for
  // two arenas to take them without contention showing in the CPU time per call.
  mallopt(M_ARENA_MAX, 2);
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
