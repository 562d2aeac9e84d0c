// vantrel: runs MySQL test cases against private dovrix server instances.
#include <iostream>
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::driver::runMain(args, std::cout, std::cerr);
}
