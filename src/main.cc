#include "cli/root.h"
#include "serve/allocator.h"

int main(int argc, char** argv) {
  vorrel::serve::ConfigureAllocator();
  vorrel::cli::Execute(argc, argv);
  return 0;
}
