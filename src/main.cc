#include "cli/root.h"

int main(int argc, char** argv) {
  vorrel::cli::Execute(argc, argv);
  return 0;
}
