#include <malloc.h>

#include "cli/root.h"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (read buffers of large packets, large replies) are mapped on
  // their own and go back to the system when freed. Without a fixed threshold the allocator
  // raises it after the first large free, and memory of large calls stays with the process.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  vorrel::cli::Execute(argc, argv);
  return 0;
}
