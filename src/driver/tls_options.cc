/*
 * Turns the TLS options into connection settings for the MySQL client. One name table serves both
 * parsing and printing of a mode, so an accepted name is printed back unchanged. checkTlsFiles
 * looks at the files and at how the options combine, while withTls copies the values without
 * checking them, so problems surface only through checkTlsFiles.
 */
#include "driver/tls_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace vantrel::driver {
namespace {

// A new mode needs a row here, a larger array size and a mention in parseSslMode's message.
constexpr std::array<std::pair<std::string_view, mysql::SslMode>, 5> kModes = {{
    {"disabled", mysql::SslMode::kDisabled},
    {"preferred", mysql::SslMode::kPreferred},
    {"required", mysql::SslMode::kRequired},
    {"verify-ca", mysql::SslMode::kVerifyCa},
    {"verify-identity", mysql::SslMode::kVerifyIdentity},
}};

// Empty when `path` is a readable regular file, else what is wrong with it.
std::string fileProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::systemReason(errno);
  // A directory can pass the access check below, so the file type is tested first.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return base::systemReason(errno);
  return "";
}

}  // namespace

// The match is exact and case-sensitive: "Required" is an error.
base::Result<mysql::SslMode> parseSslMode(std::string_view text) {
  for (const auto& [name, mode] : kModes)
    if (name == text) return mode;
  return base::errorf(
      "--ssl-mode {}: unknown mode; use disabled, preferred, required, verify-ca or "
      "verify-identity",
      base::quote(text));
}

std::string_view sslModeName(mysql::SslMode mode) {
  for (const auto& [name, m] : kModes)
    if (m == mode) return name;
  return "preferred";
}

// Returns the first problem found, files before combinations: verify-ca with only a readable
// certificate reports the missing --ssl-ca, not the missing key.
base::Status checkTlsFiles(const TlsOptions& tls) {
  const std::array<std::pair<std::string_view, const std::string*>, 3> files = {{
      {"ssl-ca", &tls.ca},
      {"ssl-cert", &tls.cert},
      {"ssl-key", &tls.key},
  }};
  for (const auto& [option, path] : files) {
    // An empty path means the option was not given.
    if (path->empty()) continue;
    if (std::string problem = fileProblem(*path); !problem.empty())
      return base::errorf("--{} {}: {}", option, base::quote(*path), problem);
  }
  // Verification needs the authority to verify against.
  if (tls.ca.empty() &&
      (tls.mode == mysql::SslMode::kVerifyCa || tls.mode == mysql::SslMode::kVerifyIdentity)) {
    return base::errorf(
        "--ssl-mode {} needs --ssl-ca: the authority that signed the server's certificate",
        sslModeName(tls.mode));
  }
  // A certificate is worth nothing without its key, and the other way round.
  if (tls.cert.empty() != tls.key.empty())
    return base::Error("--ssl-cert and --ssl-key go together: give both or neither");
  return base::ok();
}

// Overwrites all four TLS fields, even with empty paths; `settings` is a by-value copy.
mysql::ConnectionSettings withTls(mysql::ConnectionSettings settings, const TlsOptions& tls) {
  settings.sslMode = tls.mode;
  settings.sslCa = tls.ca;
  settings.sslCert = tls.cert;
  settings.sslKey = tls.key;
  return settings;
}

}  // namespace vantrel::driver
