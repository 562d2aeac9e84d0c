// Why a connection could not be opened.
//
// A failed Connection::connect is an error value like any other; callers
// that report a failed login to a person (the start-up check of a server)
// also say which step failed. TLS failures and our own refusals of an
// authentication method carry a detail of their own, so that they stay
// recognisable after being wrapped; the server's refusals are ServerErrors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::mysql {

// Marks an error as a failure of TLS: the settings' certificate files, a
// server that does not offer TLS when it is required, the TLS handshake
// (certificate verification included), or the TLS record layer.
struct TlsFailure : base::ErrorDetail {};

// Marks an error as a refusal of the login by the client itself: an
// authentication method it does not speak or the settings do not allow.
struct AuthenticationFailure : base::ErrorDetail {};

// An error with `text` carrying TlsFailure.
base::Error tlsError(base::ErrorKind kind, std::string text);
// A plain error with `text` carrying AuthenticationFailure.
base::Error authenticationError(std::string text);

bool isTlsFailure(const base::Error& err);

enum class ConnectFailure {
  kRefused,         // no server reached: dial failed, the peer hung up, too many connections
  kTls,             // TLS could not be set up, or the certificate was not accepted
  kAuthentication,  // the login was refused (by the server or by us)
  kCanceled,        // the caller's context ended
  kOther,           // anything else (a protocol fault, an unknown database)
};

// Classifies the error of a failed Connection::connect.
ConnectFailure classifyConnectFailure(const base::Error& err);

// "refused", "TLS", "authentication", "canceled" or "other".
std::string_view connectFailureName(ConnectFailure failure);

}  // namespace vantrel::mysql
