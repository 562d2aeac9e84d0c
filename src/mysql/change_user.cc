#include "mysql/change_user.h"

#include "mysql/auth.h"
#include "mysql/server_error.h"
#include "mysql/wire.h"

namespace vantrel::mysql {
namespace {

constexpr uint8_t kOkByte = 0x00;
constexpr uint8_t kErrByte = 0xFF;
constexpr size_t kScrambleSize = 20;
// The old method scrambles with the first 8 bytes of the nonce.
constexpr size_t kOldScrambleSize = 8;
// An ERR packet with its SQL state: 0xFF, two code bytes, "#", five state
// bytes, then the message.
constexpr size_t kSqlStateMarkerAt = 3;
constexpr size_t kSqlStateSize = 5;

}  // namespace

std::string changeUserPayload(const UserChange& change, std::string_view attributes) {
  std::string p;
  putU8(p, kComChangeUser);
  p.append(change.user);
  p.push_back('\0');
  p.push_back('\0');  // auth-response length: empty
  p.append(change.database);
  p.push_back('\0');
  putU16(p, change.collation);
  p.append(kNativePassword);
  p.push_back('\0');
  p.append(attributes);
  return p;
}

base::Result<std::string> changeUserAuthAnswer(std::string_view request, std::string_view password,
                                               std::string_view loginNonce) {
  const AuthSwitch to = parseAuthSwitch(request, loginNonce);
  const bool old = to.plugin == kOldPassword;
  if ((to.plugin != kNativePassword && !old) ||
      to.nonce.size() < (old ? kOldScrambleSize : kScrambleSize))
    return base::Error("unsupported change_user authentication challenge");
  return scrambledAnswer(to.plugin, password, to.nonce);
}

base::Status commandReply(std::string_view reply) {
  if (!reply.empty() && static_cast<uint8_t>(reply[0]) == kOkByte) return base::ok();
  if (reply.size() > kSqlStateMarkerAt + kSqlStateSize &&
      static_cast<uint8_t>(reply[0]) == kErrByte && reply[kSqlStateMarkerAt] == '#') {
    WireReader r(reply.substr(1));
    const uint16_t code = *r.u16();  // present: the size was checked
    return serverError(code, std::string(reply.substr(kSqlStateMarkerAt + 1, kSqlStateSize)),
                       std::string(reply.substr(kSqlStateMarkerAt + 1 + kSqlStateSize)));
  }
  return base::Error("unexpected MySQL command reply");
}

}  // namespace vantrel::mysql
