#include "mysql/connect_failure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "mysql/server_error.h"

namespace vantrel::mysql {

namespace {

// Server errors that refuse the client before any credential is looked at:
// too many connections, a blocked host, a host without any account.
constexpr std::array<uint16_t, 4> kRefusalCodes = {1040, 1129, 1130, 1203};

// MySQL's refusal of a connection without TLS while the server requires
// secure transport. (MariaDB answers such a login with 1045, access denied.)
constexpr uint16_t kSecureTransportRequired = 3159;

// The default database named in the login does not exist: the credentials
// were fine.
constexpr uint16_t kUnknownDatabase = 1049;

template <size_t N>
bool contains(const std::array<uint16_t, N>& codes, uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

base::Error tlsError(base::ErrorKind kind, std::string text) {
  return base::Error(kind, std::move(text), std::make_shared<TlsFailure>());
}

base::Error authenticationError(std::string text) {
  return base::Error(base::ErrorKind::kPlain, std::move(text),
                     std::make_shared<AuthenticationFailure>());
}

bool isTlsFailure(const base::Error& err) { return err.find<TlsFailure>() != nullptr; }

ConnectFailure classifyConnectFailure(const base::Error& err) {
  using base::ErrorKind;
  // The context first: a TLS handshake cut short by it is no TLS failure.
  if (err.has(ErrorKind::kCanceled) || err.has(ErrorKind::kDeadlineExceeded))
    return ConnectFailure::kCanceled;
  if (isTlsFailure(err)) return ConnectFailure::kTls;
  if (err.find<AuthenticationFailure>()) return ConnectFailure::kAuthentication;
  if (const ServerError* se = asServerError(err)) {
    if (se->code == kSecureTransportRequired) return ConnectFailure::kTls;
    if (contains(kRefusalCodes, se->code)) return ConnectFailure::kRefused;
    if (se->code == kUnknownDatabase) return ConnectFailure::kOther;
    return ConnectFailure::kAuthentication;
  }
  for (ErrorKind kind : {ErrorKind::kNetwork, ErrorKind::kEndOfStream,
                         ErrorKind::kUnexpectedEndOfStream, ErrorKind::kTimeout})
    if (err.has(kind)) return ConnectFailure::kRefused;
  return ConnectFailure::kOther;
}

std::string_view connectFailureName(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::kRefused:
      return "refused";
    case ConnectFailure::kTls:
      return "TLS";
    case ConnectFailure::kAuthentication:
      return "authentication";
    case ConnectFailure::kCanceled:
      return "canceled";
    case ConnectFailure::kOther:
      break;
  }
  return "other";
}

}  // namespace vantrel::mysql
