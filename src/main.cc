#include <malloc.h>

#include "cli/root.h"

int main(int argc, char** argv) {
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
  vorrel::cli::Execute(argc, argv);
  return 0;
}
