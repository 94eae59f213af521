// vorrelctl's process entry: hands the arguments to ctl::Main and exits with its status.

#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vorrel::ctl::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
