#include "driver/config/tls_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "mysql/tls_context.h"
#include "mysql/tls_policy.h"

namespace vantrel::driver {
namespace {

// Empty when `path` is a readable regular file, else what is wrong with it.
std::string fileProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::systemReason(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return base::systemReason(errno);
  return "";
}

}  // namespace

base::Result<mysql::SslMode> parseSslMode(std::string_view text) {
  // The client also takes other spellings (VERIFY_CA); the command line
  // takes the one the stock clients document.
  base::Result<mysql::SslMode> mode = mysql::parseSslMode(text);
  if (mode && mysql::sslModeName(*mode) == text) return mode;
  return base::errorf(
      "--ssl-mode {}: unknown mode; use disabled, preferred, required, verify-ca or "
      "verify-identity",
      base::quote(text));
}

base::Status checkTlsFiles(const TlsOptions& tls) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> files = {{
      {"ssl-ca", &tls.ca},
      {"ssl-cert", &tls.cert},
      {"ssl-key", &tls.key},
      {"server-public-key", &tls.serverPublicKey},
  }};
  for (const auto& [option, path] : files) {
    if (path->empty()) continue;
    if (std::string problem = fileProblem(*path); !problem.empty())
      return base::errorf("--{} {}: {}", option, base::quote(*path), problem);
  }
  // Verification needs the authority to verify against.
  if (tls.ca.empty() &&
      (tls.mode == mysql::SslMode::kVerifyCa || tls.mode == mysql::SslMode::kVerifyIdentity)) {
    return base::errorf(
        "--ssl-mode {} needs --ssl-ca: the authority that signed the server's certificate",
        mysql::sslModeName(tls.mode));
  }
  // A certificate is worth nothing without its key, and the other way round.
  if (tls.cert.empty() != tls.key.empty())
    return base::Error("--ssl-cert and --ssl-key go together: give both or neither");
  return base::ok();
}

base::Status prepareTlsContext(TlsOptions& tls) {
  if (tls.mode == mysql::SslMode::kPreferred && tls.ca.empty() && tls.cert.empty() &&
      tls.key.empty())
    return base::ok();  // the default: no file to read, nothing worth making ahead
  mysql::ConnectionSettings settings = withTls({}, tls);
  VT_TRY(mysql::prepareTls(settings));
  tls.context = settings.tlsContext;
  return base::ok();
}

mysql::ConnectionSettings withTls(mysql::ConnectionSettings settings, const TlsOptions& tls) {
  settings.sslMode = tls.mode;
  settings.sslCa = tls.ca;
  settings.sslCert = tls.cert;
  settings.sslKey = tls.key;
  settings.tlsContext = tls.context;
  settings.serverPublicKey = tls.serverPublicKey;
  settings.getServerPublicKey = tls.getServerPublicKey;
  return settings;
}

}  // namespace vantrel::driver
