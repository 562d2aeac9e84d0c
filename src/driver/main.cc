// vantrel: runs MySQL test cases against private dovrix server instances.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output or error (vantrel ... | head -1) must
  // not kill the process with the servers still running: the write fails
  // instead and the run ends through its ordinary error path. The servers
  // get the default disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::driver::runMain(
      args, vantrel::driver::ProgramIo{std::cout, std::cerr, STDOUT_FILENO, STDERR_FILENO});
}
