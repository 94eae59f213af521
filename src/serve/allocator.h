#pragma once

// The daemon's allocator policy: how glibc's malloc is set up for a process that serves many
// connections that come and go, and the trimmer that gives their memory back once they end.

#include <chrono>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace vorrel::serve {

// Sets the allocator up for serving. Call first thing in main, before any thread starts.
void ConfigureAllocator();

// Gives back the pages of the calling thread's stack below the caller's frame. A connection's
// thread runs its handshake and its calls deeper than the read it then waits in; when the
// connection goes quiet those pages hold nothing live, and without this each idle connection
// keeps them resident until its thread ends. They are mapped again, zeroed, when touched. Does
// nothing on the main thread, whose stack the kernel grows on demand.
void ReleaseUnusedStack();

// Gives memory that ended connections, and idle ones, freed back to the system. The allocator
// keeps freed memory in its arenas, so after many connections have ended or gone quiet the
// process would stay at its peak size; a trim a second after they do (at most one a second)
// returns it.
//
// Threads: one ("vorrel-trim"), started by Start; it exits at Stop() (or the destructor).
// Thread-safety: MemoryFreed from any thread; Start and Stop from the owner's.
class MemoryTrimmer {
 public:
  static constexpr std::chrono::milliseconds kDelay{1000};

  MemoryTrimmer() = default;
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Starts trimming when asked; `before_trim` runs on the trimmer's thread before each trim
  // (it joins the threads of ended connections, whose stacks would otherwise stay mapped)
  // and must stay callable until Stop() has returned.
  Status Start(std::function<void()> before_trim);
  // Asks for a trim after kDelay: a connection ended, or an idle one gave its buffers back.
  void MemoryFreed();
  // Ends the thread and joins it; a trim that is waiting is dropped.
  void Stop();

 private:
  void run();

  // Set by Start, before the thread starts; then read-only.
  std::function<void()> before_trim_;

  Mutex mu_;
  CondVar cv_;
  bool pending_ VORREL_GUARDED_BY(mu_) = false;
  bool stopped_ VORREL_GUARDED_BY(mu_) = false;

  // Owner's thread only.
  std::thread thread_;
};

}  // namespace vorrel::serve
