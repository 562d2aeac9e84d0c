/*
 * Picks one password from the command line, a file or the environment, and leaves it unset when
 * none of them gives one. choosePassword ranks the sources and calls readPasswordFile for the
 * file. A complaint about file permissions travels back as text beside the password, so the caller
 * decides when to show it.
 */
#include "driver/config/credentials.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/text.h"

namespace vantrel::driver {

base::Result<std::string> readPasswordFile(const std::string& path, std::string& warning) {
  const std::string shown = base::quote(path);
  auto text = base::readRegularFile(path, kMaxPasswordFileSize);
  if (!text) {
    const int err = text.error().systemErrno();
    if (err != 0) return base::errorf("--password-file {}: {}", shown, base::systemReason(err));
    // The reader's own text names the path already; only its reason is kept.
    const std::string& why = text.error().text();
    // The last ": " counts: of "a: b: c" just "c" is kept, and text without one is kept whole.
    const size_t colon = why.rfind(": ");
    return base::errorf("--password-file {}: {}", shown,
                        colon == std::string::npos ? why : why.substr(colon + 2));
  }
  std::string password = text->substr(0, text->find('\n'));
  // A file with CRLF line ends would otherwise leave a carriage return in the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty())
    return base::errorf("--password-file {}: no password on its first line", shown);
  struct stat st;
  // A failed stat merely drops the warning. Mode 0644 triggers it, 0600 does not.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warning = fmt::format(
        "vantrel: warning: password file {} may be read by other users (mode {:04o}); "
        "chmod 600 it\n",
        shown, st.st_mode & 07777);
  }
  return password;
}

base::Result<PasswordChoice> choosePassword(const Options& o, const EnvLookup& env) {
  PasswordChoice choice;
  const bool fromFile = o.wasGiven("password-file");
  if (o.wasGiven("password") && fromFile)
    return base::Error(
        "--password and --password-file exclude each other: give the password one way");
  if (o.wasGiven("password")) {
    // An empty --password still sets the optional, whereas an empty environment variable counts as
    // not set.
    choice.password = o.password;
  } else if (fromFile) {
    VT_ASSIGN(choice.password, readPasswordFile(o.passwordFile, choice.warning));
  } else if (const char* value = env(kPasswordVariable); value != nullptr && *value != '\0') {
    choice.password = std::string(value);
  }
  return choice;
}

}  // namespace vantrel::driver
