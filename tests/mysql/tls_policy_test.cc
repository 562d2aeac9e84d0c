// When the client upgrades to TLS, how it names the server, and how a
// failed connect is classified.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "mysql/connect_failure.h"
#include "mysql/server_error.h"
#include "mysql/tls_policy.h"

namespace vantrel::mysql {
namespace {

using base::ErrorKind;

// The rows fix how mode, transport, CA and the server's offer combine. Disabled ignores both the
// CA and the offer. Preferred upgrades over TCP when it can, and stays plain on a Unix socket even
// with a CA. Required upgrades on both transports but verifies nothing, even with a CA. The verify
// modes add the chain check, and verify-identity also the host check, on a Unix socket too.
TEST(TlsPlan, ModesTransportsAndOffers) {
  struct Case {
    SslMode mode;
    std::string network;
    bool withCa;
    bool offered;
    bool refused;  // the connection must fail: TLS demanded, none offered
    // Compared only in rows that are not refused; a refused row yields an error and no plan, so
    // its three values here are just filler.
    bool upgrade, verifyChain, verifyHost;
  } cases[] = {
      {SslMode::kDisabled, "tcp", true, true, false, false, false, false},
      {SslMode::kPreferred, "tcp", false, true, false, true, false, false},
      {SslMode::kPreferred, "tcp", false, false, false, false, false, false},
      {SslMode::kPreferred, "unix", false, true, false, false, false, false},
      // A CA alone asks for the check over TCP, and so for TLS.
      {SslMode::kPreferred, "tcp", true, true, false, true, true, false},
      {SslMode::kPreferred, "tcp", true, false, true, false, false, false},
      {SslMode::kPreferred, "unix", true, true, false, false, false, false},
      {SslMode::kRequired, "tcp", true, true, false, true, false, false},
      {SslMode::kRequired, "tcp", false, false, true, false, false, false},
      {SslMode::kRequired, "unix", false, true, false, true, false, false},
      {SslMode::kRequired, "unix", false, false, true, false, false, false},
      {SslMode::kVerifyCa, "tcp", true, true, false, true, true, false},
      {SslMode::kVerifyIdentity, "tcp", true, true, false, true, true, true},
      {SslMode::kVerifyIdentity, "unix", true, true, false, true, true, true},
      {SslMode::kVerifyIdentity, "tcp", true, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.sslMode = c.mode;
    s.network = c.network;
    // The TCP address carries a port so that the peerName check below also proves the port is cut
    // off.
    s.address = c.network == "tcp" ? "db.example:3306" : "/x/sql.sock";
    if (c.withCa) s.sslCa = "/x/ca.pem";
    const std::string name =
        fmt::format("{} {} ca={} offered={}", sslModeName(c.mode), c.network, c.withCa, c.offered);
    auto plan = planTls(s, c.offered);
    // The same error is looked at three ways: as a TLS failure, by its connect class and by its
    // text. The text only has to contain the phrase, for example "server at tcp db.example:3306
    // does not offer TLS", so a prefix around it may change.
    if (c.refused) {
      ASSERT_FALSE(plan) << name;
      EXPECT_TRUE(isTlsFailure(plan.error())) << name;
      EXPECT_EQ(classifyConnectFailure(plan.error()), ConnectFailure::kTls) << name;
      EXPECT_NE(plan.error().text().find("server at " + c.network + " " + s.address +
                                         " does not offer TLS"),
                std::string::npos)
          << plan.error().text();
      continue;
    }
    ASSERT_TRUE(plan) << name << ": " << plan.error().text();
    EXPECT_EQ(plan->upgrade, c.upgrade) << name;
    EXPECT_EQ(plan->verifyChain, c.verifyChain) << name;
    EXPECT_EQ(plan->verifyHost, c.verifyHost) << name;
    // The peer name is checked only where the host is verified; the other rows promise nothing
    // about it. A Unix socket has no host, so the certificate must be valid for localhost.
    if (c.verifyHost) {
      EXPECT_EQ(plan->peerName, c.network == "tcp" ? "db.example" : "localhost") << name;
    }
  }
}

TEST(TlsPlan, PeerNamesAndModeNames) {
  EXPECT_EQ(tlsPeerName("tcp", "db.example:3306"), "db.example");
  EXPECT_EQ(tlsPeerName("tcp", "127.0.0.1:3306"), "127.0.0.1");
  // The brackets only separate an IPv6 address from its port and must not end up in the name that
  // is compared with the certificate.
  EXPECT_EQ(tlsPeerName("tcp", "[::1]:3306"), "::1");
  // An empty host before the port stands for the local machine.
  EXPECT_EQ(tlsPeerName("tcp", ":3306"), "localhost");
  EXPECT_EQ(tlsPeerName("unix", "/x/sql.sock"), "localhost");
  EXPECT_TRUE(isIpAddress("127.0.0.1"));
  EXPECT_TRUE(isIpAddress("::1"));
  EXPECT_FALSE(isIpAddress("localhost"));
  // Starts like a dotted address but has one more label, so the whole string must be judged, not
  // just its beginning.
  EXPECT_FALSE(isIpAddress("1.2.3.4.example"));

  // Round trip: the name printed for each mode must parse back to that same mode. A new mode has
  // to be added to this list by hand.
  for (SslMode mode : {SslMode::kDisabled, SslMode::kPreferred, SslMode::kRequired,
                       SslMode::kVerifyCa, SslMode::kVerifyIdentity}) {
    auto parsed = parseSslMode(sslModeName(mode));
    ASSERT_TRUE(parsed) << sslModeName(mode);
    EXPECT_EQ(*parsed, mode);
  }
  // Upper case and underscores are accepted as well. The fallback is a different mode from the
  // expected one, so a failed parse cannot pass unnoticed.
  EXPECT_EQ(parseSslMode("VERIFY_IDENTITY").value_or(SslMode::kDisabled), SslMode::kVerifyIdentity);
  // A prefix shared by two valid names must not be taken for either of them.
  auto bad = parseSslMode("verify");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid ssl mode \"verify\": expected disabled, preferred, required, verify-ca or "
            "verify-identity");
}

// Settles which evidence wins when an error carries several kinds. An ended context beats a mark,
// a mark survives wrapping, and server errors are sorted by their code: 1045 and 1698 are both
// authentication, 1040 and 1130 both turn the client away, and 1053 has no class of its own.
TEST(ConnectFailure, Classification) {
  // Used twice below, once inside a mark and once bare. The text is the same, yet the classes are
  // kRefused and kOther, so the mark decides and not the wording.
  const base::Error refused(ErrorKind::kNetwork,
                            "dial tcp 127.0.0.1:1: connect: connection refused");
  struct Case {
    base::Error err;
    ConnectFailure want;
  } cases[] = {
      // The dial's and the handshake's marks, also when wrapped.
      {base::wrapPrefix(connectFailureError(ConnectFailure::kRefused, ECONNREFUSED, refused),
                        "session: "),
       ConnectFailure::kRefused},
      {connectFailureError(ConnectFailure::kClosedDuringHandshake, 0,
                           base::Error(ErrorKind::kEndOfStream, "EOF")),
       ConnectFailure::kClosedDuringHandshake},
      // Unmarked stream errors say nothing of the connect.
      {refused, ConnectFailure::kOther},
      // An ended context comes before any mark.
      {connectFailureError(ConnectFailure::kTimedOut, ETIMEDOUT,
                           base::wrapPrefix(base::deadlineExceededError(), "dial tcp x:1: ")),
       ConnectFailure::kCanceled},
      {serverError(1040, "08004", "Too many connections"), ConnectFailure::kTurnedAway},
      {serverError(1130, "HY000", "Host 'h' is not allowed to connect"),
       ConnectFailure::kTurnedAway},
      {serverError(1045, "28000", "Access denied for user 'root'@'localhost'"),
       ConnectFailure::kAuthentication},
      {authenticationError("this authentication plugin is not supported: dialog"),
       ConnectFailure::kAuthentication},
      {serverError(3159, "HY000", "Connections using insecure transport are prohibited"),
       ConnectFailure::kTls},
      {tlsError(ErrorKind::kNetwork, "tls handshake with tcp x:1: certificate verify failed"),
       ConnectFailure::kTls},
      {base::wrapPrefix(tlsError(ErrorKind::kPlain, "ssl ca \"/x\": no such file"), "start: "),
       ConnectFailure::kTls},
      {base::wrapPrefix(base::canceledError(), "tls handshake with tcp x:1: "),
       ConnectFailure::kCanceled},
      {serverError(1698, "28000", "Access denied for user 'root'@'localhost'"),
       ConnectFailure::kAuthentication},
      {serverError(1049, "42000", "Unknown database 'x'"), ConnectFailure::kUnknownDatabase},
      {serverError(1053, "08S01", "Server shutdown in progress"), ConnectFailure::kOther},
      {base::Error(ErrorKind::kBadConnection, "malformed server greeting"), ConnectFailure::kOther},
  };
  // Names are compared instead of enum values so that a failure prints readable words.
  for (const Case& c : cases)
    EXPECT_EQ(connectFailureName(classifyConnectFailure(c.err)), connectFailureName(c.want))
        << c.err.text();
}

// Checks the translation of a marked connect failure into a client error with code, state and
// message. The transport picks the code for a refused connect: 2002 with the socket path on a Unix
// socket, 2003 with the host over TCP. An unknown host gives 2005 and a connection closed during
// the handshake 2013.
TEST(ConnectFailure, ClientErrors) {
  // The cause under each mark. Its "EOF" appears in none of the expected messages, which are made
  // from the mark, its number and the address.
  const base::Error eof(ErrorKind::kEndOfStream, "EOF");
  struct Case {
    base::Error err;
    std::string network, address;
    int code;  // 0: none
    // The number in parentheses is the one given to the mark. 111, 113 and 110 are Linux's values
    // for the errno names used in these rows.
    std::string message;
  } cases[] = {
      {connectFailureError(ConnectFailure::kNoSocket, ENOENT, eof), "unix", "/r/sql.sock", 2002,
       "Can't connect to local server through socket '/r/sql.sock' (2)"},
      {connectFailureError(ConnectFailure::kRefused, ECONNREFUSED, eof), "unix", "/r/sql.sock",
       2002, "Can't connect to local server through socket '/r/sql.sock' (111)"},
      {connectFailureError(ConnectFailure::kRefused, ECONNREFUSED, eof), "tcp", "127.0.0.1:3306",
       2003, "Can't connect to server on '127.0.0.1' (111)"},
      {connectFailureError(ConnectFailure::kUnreachable, EHOSTUNREACH, eof), "tcp", "[::1]:1", 2003,
       "Can't connect to server on '::1' (113)"},
      {connectFailureError(ConnectFailure::kTimedOut, ETIMEDOUT, eof), "tcp", "h:1", 2003,
       "Can't connect to server on 'h' (110)"},
      {connectFailureError(ConnectFailure::kUnknownHost, -2, eof), "tcp", "nowhere:1", 2005,
       "Unknown server host 'nowhere' (-2)"},
      {connectFailureError(ConnectFailure::kClosedDuringHandshake, 0, eof), "tcp", "h:1", 2013,
       "Lost connection to server at 'handshake: reading initial communication packet', system "
       "error: 0"},
      // A refused login, an ended context and an unmarked error stay as they are.
      {serverError(1045, "28000", "Access denied"), "tcp", "h:1", 0, ""},
      {base::wrapPrefix(base::canceledError(), "dial unix /r/sql.sock: "), "unix", "/r/sql.sock", 0,
       ""},
      {eof, "tcp", "h:1", 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<base::Error> client = clientConnectError(c.err, c.network, c.address);
    // No translation is expected here, so the result must be empty and there is no message to
    // compare.
    if (c.code == 0) {
      EXPECT_FALSE(client) << c.err.text();
      continue;
    }
    ASSERT_TRUE(client) << c.err.text();
    const ServerError* se = asServerError(*client);
    // Stops the test before the pointer is used, in case the translated error carries no server
    // error.
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, c.code) << c.message;
    // The state is the same in every translated row, whatever the code.
    EXPECT_EQ(se->sqlState, "HY000");
    EXPECT_EQ(se->message, c.message);
  }
}

}  // namespace
}  // namespace vantrel::mysql
