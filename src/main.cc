#include "cli/root.h"

int main() {
  vorrel::cli::Execute();
  return 0;
}
