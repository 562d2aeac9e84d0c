#include "mysql/connect_failure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "mysql/server_error.h"

namespace vantrel::mysql {

namespace {

// Server errors that turn the client away before any credential is looked
// at: too many connections, a blocked host, a host without any account,
// too many connections for the user.
constexpr std::array<uint16_t, 4> kTurnedAwayCodes = {1040, 1129, 1130, 1203};

// Server errors of a refused login: access denied (to the server or to the
// database), a user that must log in another way, an authentication method
// the client cannot speak, an expired password.
constexpr std::array<uint16_t, 6> kAuthenticationCodes = {1044, 1045, 1251, 1275, 1698, 1862};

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

ConnectFailure serverRefusal(uint16_t code) {
  if (code == kSecureTransportRequired) return ConnectFailure::kTls;
  if (code == kUnknownDatabase) return ConnectFailure::kUnknownDatabase;
  if (contains(kTurnedAwayCodes, code)) return ConnectFailure::kTurnedAway;
  if (contains(kAuthenticationCodes, code)) return ConnectFailure::kAuthentication;
  return ConnectFailure::kOther;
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

base::Error connectFailureError(ConnectFailure failure, int code, const base::Error& err) {
  return base::Error::annotated(err, std::make_shared<ConnectFailureDetail>(failure, code));
}

const ConnectFailureDetail* findConnectFailure(const base::Error& err) {
  return err.find<ConnectFailureDetail>();
}

ConnectFailure classifyConnectFailure(const base::Error& err) {
  using base::ErrorKind;
  // The context first: a dial or TLS handshake cut short by it is no
  // failure of its own.
  if (err.has(ErrorKind::kCanceled) || err.has(ErrorKind::kDeadlineExceeded))
    return ConnectFailure::kCanceled;
  if (isTlsFailure(err)) return ConnectFailure::kTls;
  if (err.find<AuthenticationFailure>()) return ConnectFailure::kAuthentication;
  if (const ServerError* se = asServerError(err)) return serverRefusal(se->code);
  if (const ConnectFailureDetail* marked = findConnectFailure(err)) return marked->failure;
  return ConnectFailure::kOther;
}

std::string_view connectFailureName(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::kUnknownHost:
      return "unknown host";
    case ConnectFailure::kRefused:
      return "refused";
    case ConnectFailure::kUnreachable:
      return "unreachable";
    case ConnectFailure::kNoSocket:
      return "no socket";
    case ConnectFailure::kTimedOut:
      return "timed out";
    case ConnectFailure::kClosedDuringHandshake:
      return "closed during handshake";
    case ConnectFailure::kTurnedAway:
      return "turned away";
    case ConnectFailure::kTls:
      return "TLS";
    case ConnectFailure::kAuthentication:
      return "authentication";
    case ConnectFailure::kUnknownDatabase:
      return "unknown database";
    case ConnectFailure::kCanceled:
      return "canceled";
    case ConnectFailure::kOther:
      break;
  }
  return "other";
}

}  // namespace vantrel::mysql
