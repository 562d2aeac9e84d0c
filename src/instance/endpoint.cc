#include "instance/endpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace vantrel::instance {

base::Status configureEndpoint(mysql::ConnectionSettings& settings, std::string& alias,
                               const std::string& runDir) {
  std::string socketPath = base::joinPath(runDir, kSocketName);
  settings.network = "unix";
  settings.address = socketPath;
  if (socketPath.size() <= kMaxSocketPath) return base::ok();

  std::string pattern = "/tmp/vantrel-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::systemError("mkdirtemp /tmp/vantrel-*", errno);
  }
  alias = pattern;
  std::string link = base::joinPath(alias, kSocketName);
  settings.address = link;
  int rc;
  do {
    rc = ::symlink(socketPath.c_str(), link.c_str());
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::systemError(fmt::format("symlink {} {}", socketPath, link), errno);
  return base::ok();
}

base::Status removeAlias(const std::string& alias) {
  std::error_code ec;
  std::filesystem::remove_all(alias, ec);
  // remove_all reports errno values; systemError gives them the lower-case
  // wording of our other file-system messages.
  if (ec) return base::systemError("remove " + alias, ec.value());
  return base::ok();
}

}  // namespace vantrel::instance
