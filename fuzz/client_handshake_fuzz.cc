// A hostile server's side of the connection phase, played to the client
// through its dial hook: greeting, authentication replies, authentication
// switch requests, caching_sha2_password exchanges (with the server's RSA
// key over TCP) and the final OK or ERR packet.
//
// Input: byte 0 picks the settings and the playing mode (see below), byte 1
// the largest chunk a read hands out, the rest is what the server sends.
//
// Invariants besides "no crash, no leak, no hang": a connection that comes
// up asked only for capabilities the server offered, never for SSL or
// CLIENT_DEPRECATE_EOF, and for session tracking only when its settings said
// so; a failed connect is an error value, never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fake_server.h"
#include "mysql/connection.h"
#include "mysql/wire.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = data[1] == 0 ? 16 * 1024 : data[1];
  const std::string_view script(reinterpret_cast<const char*>(data + 2), size - 2);

  mysql::ConnectionSettings s;
  s.user = "root";
  s.password = (flags & 0x01) ? "secret" : "";
  s.database = (flags & 0x02) ? "test" : "";
  // Over TCP a caching_sha2_password full authentication asks for the
  // server's RSA key; over a Unix socket the password goes in clear.
  s.network = (flags & 0x04) ? "tcp" : "unix";
  s.address = s.network == "tcp" ? "127.0.0.1:3306" : "/fuzz/sql.sock";
  s.allowNativePasswords = (flags & 0x08) == 0;
  s.sessionTrack = (flags & 0x10) != 0;
  s.multiStatements = (flags & 0x20) != 0;
  s.maxPacket = 1 << 20;
  const bool framed = (flags & 0x40) == 0;
  s.dial = [&](const base::Context&, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<mysql::Stream>> {
    return std::make_unique<fuzz::FakeServer>(std::string(), script, framed, chunk);
  };

  static const base::Context ctx = base::Context::background();
  base::Result<std::unique_ptr<mysql::Connection>> conn = mysql::Connection::connect(ctx, s);
  if (!conn) return 0;
  const uint32_t server = (*conn)->serverCapabilities();
  const uint32_t client = (*conn)->clientCapabilities();
  if ((client & ~server) != 0) std::abort();
  if (client & mysql::kClientDeprecateEof) std::abort();
  // CLIENT_SSL only with a TLS handshake that completed.
  if ((client & mysql::kClientSsl) && (*conn)->tlsProtocol().empty()) std::abort();
  if (!s.sessionTrack && (client & mysql::kClientSessionTrack)) std::abort();
  if (!(*conn)->close()) std::abort();  // closing a fake stream cannot fail
  return 0;
}
