// COM_CHANGE_USER and COM_RESET_CONNECTION: the request payloads and the
// replies of the two commands the connection runs for a test script's
// `change_user` and `reset_connection`.
//
// Both are single-packet exchanges that end in OK or ERR. COM_CHANGE_USER
// sends an empty auth response; the server then asks for the password
// through an auth switch request, which is answered with the
// mysql_native_password scramble.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::mysql {

inline constexpr uint8_t kComChangeUser = 0x11;
inline constexpr uint8_t kComResetConnection = 0x1F;

// The login a COM_CHANGE_USER switches the connection to.
struct UserChange {
  std::string user = {};
  std::string password = {};
  std::string database = {};  // empty for none
  // The connection's collation id: the server sets the session's
  // character set from it.
  uint16_t collation = 0;
};

// The COM_CHANGE_USER payload: user, an empty auth response, database,
// collation id and the mysql_native_password plugin name, then the encoded
// connection attributes when given (a connection that negotiated
// CLIENT_CONNECT_ATTRS must send them: the server reads them).
std::string changeUserPayload(const UserChange& change, std::string_view attributes = {});

// The answer to a COM_CHANGE_USER auth switch request (`request` is the
// whole reply, 0xFE first): empty for an empty password, else the
// mysql_native_password scramble against the first 20 challenge bytes, or
// the old method's against the first 8. A bare switch request asks for the
// old method with `loginNonce`, the connection's last nonce of its login.
// Error: "unsupported change_user authentication challenge" for another
// plugin or a challenge too short for its method.
base::Result<std::string> changeUserAuthAnswer(std::string_view request, std::string_view password,
                                               std::string_view loginNonce = {});

// The final reply of either command: OK is success, an ERR packet with an
// SQL state marker the ServerError it carries, anything else "unexpected
// MySQL command reply".
base::Status commandReply(std::string_view reply);

}  // namespace vantrel::mysql
