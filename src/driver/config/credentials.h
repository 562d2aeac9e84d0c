// Where the password of the case connections comes from besides
// vantrel.yaml: --password, --password-file or the VANTREL_PASSWORD
// environment variable.
//
// A password on the command line is visible to every user of the machine
// (ps, /proc/<pid>/cmdline) for as long as the run lasts, so the file and
// the environment are the ways to give one to a shared machine or to CI.
// The environment variable is vantrel's own rather than MYSQL_PWD: a
// MYSQL_PWD left in a shell for some other server would otherwise be sent,
// unasked, to the server under test.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "driver/config/env_lookup.h"
#include "driver/config/options.h"

namespace vantrel::driver {

// The environment variable that holds the case connections' password.
inline constexpr const char* kPasswordVariable = "VANTREL_PASSWORD";

// Largest password file read, in bytes.
inline constexpr size_t kMaxPasswordFileSize = 64 * 1024;

struct PasswordChoice {
  // The password to use; none to keep the one of vantrel.yaml.
  std::optional<std::string> password;
  // A warning to show before the run (a password file others may read);
  // empty for none.
  std::string warning;
};

// The password the options and the environment give, in this order: a
// given --password, --password-file, a non-empty VANTREL_PASSWORD. Errors:
// "--password and --password-file exclude each other: give the password one
// way", and those of readPasswordFile.
base::Result<PasswordChoice> choosePassword(const Options& o, const EnvLookup& env);

// The first line of the file at `path`, without its line end. A file that
// the group or other users may read is still used, with a warning in
// `warning`: secrets mounted into containers are often world-readable
// while nobody else runs there. Errors: `--password-file "<path>": <reason>`
// for a file that cannot be read, is not a regular file, is larger than
// kMaxPasswordFileSize, or holds no password on its first line.
base::Result<std::string> readPasswordFile(const std::string& path, std::string& warning);

}  // namespace vantrel::driver
