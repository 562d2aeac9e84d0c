// Why a connection could not be opened.
//
// A failed Connection::connect is an error value like any other; callers
// that report a failed login to a person (the start-up check of a server)
// or as a client error to a script also say which step failed. Each way the
// dial fails, and a server that hangs up during the handshake, is marked
// with a ConnectFailureDetail where it happens; TLS failures and our own
// refusals of an authentication method carry a detail of their own; the
// server's refusals are ServerErrors. All stay recognisable after being
// wrapped.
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
  kUnknownHost,            // the host name did not resolve
  kRefused,                // nothing listens at the TCP address, or at the socket file
  kUnreachable,            // no route to the host or to its network
  kNoSocket,               // the socket path does not exist, or is no socket
  kTimedOut,               // the dial took longer than its timeout
  kClosedDuringHandshake,  // the server hung up (or the stream broke) before the login ended
  kTurnedAway,             // refused before the login: too many connections, a blocked host
  kTls,                    // TLS could not be set up, or the certificate was not accepted
  kAuthentication,         // the login was refused (by the server or by us)
  kUnknownDatabase,        // the login worked; the database it names does not exist
  kCanceled,               // the caller's context ended
  kOther,                  // anything else (a protocol fault, a malformed address)
};

// Marks an error as one way of failing to connect. `code` is the number a
// client error shows beside it: the errno of a failed connect(2), or
// getaddrinfo's code for a failed host lookup; 0 when there is none.
struct ConnectFailureDetail : base::ErrorDetail {
  ConnectFailureDetail(ConnectFailure f, int c) : failure(f), code(c) {}
  ConnectFailure failure;
  int code;
};

// `err` as it reads, marked as `failure` with `code` (see ConnectFailureDetail).
base::Error connectFailureError(ConnectFailure failure, int code, const base::Error& err);

// Classifies the error of a failed Connection::connect (or dialStream). An
// ended context comes first: a dial or handshake it cut short is kCanceled.
ConnectFailure classifyConnectFailure(const base::Error& err);

// The mark of a failed dial or handshake in `err`, or null (see
// ConnectFailureDetail).
const ConnectFailureDetail* findConnectFailure(const base::Error& err);

// A short name of `failure` for logs and tests: "unknown host", "refused",
// "unreachable", "no socket", "timed out", "closed during handshake",
// "turned away", "TLS", "authentication", "unknown database", "canceled" or
// "other".
std::string_view connectFailureName(ConnectFailure failure);

}  // namespace vantrel::mysql
