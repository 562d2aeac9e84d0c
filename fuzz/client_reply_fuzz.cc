// A hostile server's replies after a valid login, played to the client
// through its dial hook and a tracked socket with a reply observer attached,
// as a session runs them: OK, ERR and EOF packets, result set headers,
// column definitions, text rows, several results, split packets and
// LOCAL INFILE requests.
//
// Input: byte 0 picks the operation, the observer's switches and the
// playing mode (raw or framed, see fake_server.h), byte 1 the largest chunk
// a read hands out, the rest is what the server sends after its greeting
// and the OK that ends the login.
//
// Invariants besides "no crash, no leak, no hang":
// - the client's failures are error values, and a connection whose reply was
//   not read to its end is unusable afterwards;
// - the observer, which reads the same bytes on its own, hands out for every
//   row it captured exactly the values the client decoded from that row: the
//   values a case prints come from the observer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casescript/reply_observer.h"
#include "casescript/tracked_socket.h"
#include "fake_server.h"
#include "mysql/connection.h"
#include "mysql/wire.h"

using namespace vantrel;

namespace {

// The login every input starts with: a protocol-10 greeting offering
// everything but SSL and CLIENT_DEPRECATE_EOF, then OK.
std::string login() {
  std::string greeting;
  mysql::putU8(greeting, 10);
  greeting += "10.11.99-fuzz";
  greeting.push_back('\0');
  mysql::putU32(greeting, 7);
  greeting += "abcdefgh";
  greeting.push_back('\0');
  const uint32_t caps = 0xFFFFFFFF & ~mysql::kClientSsl & ~mysql::kClientDeprecateEof;
  mysql::putU16(greeting, static_cast<uint16_t>(caps & 0xFFFF));
  mysql::putU8(greeting, 45);
  mysql::putU16(greeting, 0x0002);
  mysql::putU16(greeting, static_cast<uint16_t>(caps >> 16));
  mysql::putU8(greeting, 21);
  greeting.append(10, '\0');
  greeting += "ijklmnopqrst";
  greeting.push_back('\0');
  greeting += "mysql_native_password";
  greeting.push_back('\0');
  std::string ok("\x00\x00\x00\x02\x00\x00\x00", 7);
  std::string out;
  mysql::putU24(out, static_cast<uint32_t>(greeting.size()));
  mysql::putU8(out, 0);
  out += greeting;
  mysql::putU24(out, static_cast<uint32_t>(ok.size()));
  mysql::putU8(out, 2);
  out += ok;
  return out;
}

using Row = std::vector<std::optional<std::string>>;

enum class ReplyEnd { kFailed, kAllCaptured, kRowMissing };

// Reads every row and result of a query as a session does, comparing the
// client's values with the observer's copy of each row. Tells whether the
// client failed, or read the reply to its end with every row it returned
// also captured by the observer, or with some row missing there.
ReplyEnd readReply(const base::Context& ctx, mysql::Rows& rows,
                   casescript::ReplyObserver& observer) {
  Row client, observed;
  bool missing = false;
  for (int results = 0; results < 64; ++results) {
    for (int n = 0; n < 4096; ++n) {
      base::Result<bool> more = rows.next(ctx, &client);
      if (!more) return ReplyEnd::kFailed;
      if (!*more) break;
      if (!observer.textRows) continue;
      observed.assign(client.size(), std::nullopt);
      if (!observer.readTextRow(observed)) {
        missing = true;
        continue;
      }
      if (observed != client) std::abort();
    }
    base::Result<bool> next = rows.nextResultSet(ctx);
    if (!next) return ReplyEnd::kFailed;
    if (!*next) return missing ? ReplyEnd::kRowMissing : ReplyEnd::kAllCaptured;
  }
  return ReplyEnd::kFailed;  // too many results to follow; no verdict
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = data[1] == 0 ? 16 * 1024 : data[1];
  const std::string_view script(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool framed = (flags & 0x08) == 0;

  auto socket = std::make_shared<casescript::TrackedSocket>();
  mysql::ConnectionSettings s;
  s.user = "root";
  s.address = "/fuzz/sql.sock";
  s.maxPacket = 1 << 20;
  s.multiStatements = true;
  s.sessionTrack = (flags & 0x04) != 0;
  fuzz::FakeServer* server = nullptr;
  s.dial = [&](const base::Context&, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<mysql::Stream>> {
    auto stream = std::make_unique<fuzz::FakeServer>(login(), script, framed, chunk);
    server = stream.get();
    socket->stream = std::move(stream);
    return casescript::TrackedSocket::transport(socket);
  };

  static const base::Context ctx = base::Context::background();
  base::Result<std::unique_ptr<mysql::Connection>> conn = mysql::Connection::connect(ctx, s);
  if (!conn) std::abort();  // the login itself is valid

  casescript::ReplyObserver observer;
  observer.textRows = (flags & 0x01) != 0;
  observer.metadata = (flags & 0x02) != 0;
  observer.trackCap = socket->trackCap;
  socket->observer = &observer;

  switch ((flags >> 4) & 0x03) {
    case 0: {
      base::Result<std::unique_ptr<mysql::Rows>> rows = (*conn)->query(ctx, "SELECT 1");
      if (!rows) break;
      // A reply the client read to its end must have had every row
      // captured (a missing row fails the statement in a session), unless
      // it held a LOCAL INFILE request, which the observer does not follow.
      if (readReply(ctx, **rows, observer) == ReplyEnd::kRowMissing &&
          server->emptyPackets() == 0) {
        std::abort();
      }
      break;
    }
    case 1:
      (void)(*conn)->exec(ctx, "DO 1");
      break;
    case 2:
      (void)(*conn)->ping(ctx);
      break;
    default:
      (void)(*conn)->withRawAccess(ctx, [&](mysql::RawChannel& channel) -> base::Status {
        channel.resetSequence();
        VT_TRY(channel.writePacket(ctx, std::string_view("\x1f", 1)));
        VT_ASSIGN(std::string reply, channel.readPacket(ctx));
        (void)reply;
        return base::ok();
      });
      break;
  }
  socket->observer = nullptr;

  // Whatever happened, rendering what the observer kept must not fail hard.
  std::string out;
  for (const casescript::ReplySet& set : observer.sets) {
    set.printMetadata(out, {}, nullptr);
    set.printFooter(out, {.info = true, .track = true}, 0, false);
  }
  if (!(*conn)->close()) std::abort();
  return 0;
}
