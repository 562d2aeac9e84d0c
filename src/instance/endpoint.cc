/*
 * Points client settings at the instance's Unix socket, directly or through a short symbolic link,
 * and deletes the link's directory on request.
 */
#include "instance/endpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/paths.h"
#include "base/temp_dirs.h"

namespace vantrel::instance {

base::Status configureEndpoint(mysql::ConnectionSettings& settings, std::string& alias,
                               const std::string& runDir) {
  std::string socketPath = base::joinPath(runDir, kSocketName);
  settings.network = "unix";
  settings.address = socketPath;
  // At exactly 107 bytes the direct path is still used, and `alias` keeps whatever the caller
  // passed in.
  if (socketPath.size() <= kMaxSocketPath) return base::ok();

  VT_ASSIGN(alias, base::makeTempDir("/tmp", "vantrel-"));
  std::string link = base::joinPath(alias, kSocketName);
  settings.address = link;
  int rc;
  do {
    // The target text is stored unchanged, and a relative one would resolve from the alias
    // directory, so `runDir` needs to be absolute here.
    rc = ::symlink(socketPath.c_str(), link.c_str());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::systemError(fmt::format("symlink {} {}", socketPath, link), errno);
  return base::ok();
}

base::Status removeAlias(const std::string& alias) { return base::removeTree(alias); }

}  // namespace vantrel::instance
