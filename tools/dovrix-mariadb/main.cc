// dovrix-mariadb: a stand-in for the dovrix server executable.
//
// It accepts the dovrix command line, prepares a MariaDB instance in the base
// directory and replaces itself with mariadbd. See README.md.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter_options.h"
#include "install_paths.h"
#include "server_launch.h"

int main(int argc, char** argv) {
  // The server this process becomes dies with the thread that started it, so
  // a runner or test that crashes cannot leave a stand-in server behind. The
  // setting survives the exec into mariadbd. If the starter is already gone,
  // there is no one to serve.
  const pid_t starter = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = dovrix_mariadb::parseCommandLine(args);
  if (!options) {
    std::fprintf(stderr, "dovrix-mariadb: %s\n%s\n", options.error().text().c_str(),
                 dovrix_mariadb::usageText());
    return 2;
  }
  const auto launched = dovrix_mariadb::launchServer(*options, dovrix_mariadb::configuredInstall());
  // launchServer returns only when it could not exec the server.
  std::fprintf(stderr, "dovrix-mariadb: %s\n", launched.error().text().c_str());
  return 1;
}
