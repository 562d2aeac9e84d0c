// A hostile server's replies after a valid login, played to the client
// through its dial hook and a tracked socket with a reply observer attached,
// as a session runs them: OK, ERR and EOF packets, result set headers,
// column definitions, text rows, several results, split packets and
// LOCAL INFILE requests.
//
// Input: byte 0 picks the operation, the observer's switches, the playing
// mode (raw or framed, see fake_server.h) and whether LOCAL INFILE is
// enabled, byte 1 the largest chunk a read hands out, the rest is what the
// server sends after its greeting and the OK that ends the login.
//
// LOCAL INFILE requests are answered from a private working directory that
// holds the one-letter names the query allows: "d" a regular file, "p" a
// FIFO (opening it must not block), "n" nothing; and "s", a regular file the
// query does not allow.
//
// Invariants besides "no crash, no leak, no hang":
// - the client's failures are error values, and a connection whose reply was
//   not read to its end is unusable afterwards;
// - the observer, which reads the same bytes on its own, hands out for every
//   row it captured exactly the values the client decoded from that row: the
//   values a case prints come from the observer, LOCAL INFILE exchanges
//   included;
// - no byte of a file the query does not allow is ever sent, and nothing of
//   any file when LOCAL INFILE is not enabled.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casescript/session/reply_observer.h"
#include "casescript/session/tracked_socket.h"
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

constexpr std::string_view kAllowedContent = "1\tallowed-file-content\n";
constexpr std::string_view kSecretContent = "secret-file-content";

// Moves into a fresh directory holding the files LOCAL INFILE requests may
// name (see the file comment). Done once per process.
void enterFileDirectory() {
  char dir[] = "/tmp/vantrel-client-reply-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
  auto put = [](const char* name, std::string_view content) {
    FILE* f = std::fopen(name, "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
        std::fclose(f) != 0) {
      std::abort();
    }
  };
  put("d", kAllowedContent);
  put("s", kSecretContent);
  if (::mkfifo("p", 0600) != 0) std::abort();
}

// The fake server as the client sees it, keeping a copy of everything the
// client writes.
class RecordingStream final : public mysql::Stream {
 public:
  RecordingStream(std::unique_ptr<fuzz::FakeServer> server, std::string& written)
      : server_(std::move(server)), written_(written) {}
  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override {
    return server_->read(ctx, buf, len);
  }
  base::Status write(const base::Context& ctx, std::string_view data) override {
    written_.append(data);
    return server_->write(ctx, data);
  }
  void shutdown() override { server_->shutdown(); }
  base::Status close() override { return server_->close(); }

 private:
  std::unique_ptr<fuzz::FakeServer> server_;
  std::string& written_;
};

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
  static const bool inFileDirectory = (enterFileDirectory(), true);
  (void)inFileDirectory;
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
  s.localInfile = (flags & 0x40) != 0;
  std::string written;  // everything the client sent after the login began
  s.dial = [&](const base::Context&, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<mysql::Stream>> {
    socket->stream = std::make_unique<RecordingStream>(
        std::make_unique<fuzz::FakeServer>(login(), script, framed, chunk), written);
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

  const mysql::QueryOptions allowed{.localFiles = {"d", "p", "n"}};
  switch ((flags >> 4) & 0x03) {
    case 0: {
      base::Result<std::unique_ptr<mysql::Rows>> rows = (*conn)->query(ctx, "SELECT 1", allowed);
      if (!rows) break;
      // A reply the client read to its end must have had every row
      // captured (a missing row fails the statement in a session).
      if (readReply(ctx, **rows, observer) == ReplyEnd::kRowMissing) std::abort();
      break;
    }
    case 1:
      (void)(*conn)->exec(ctx, "DO 1", allowed);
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

  if (written.find(kSecretContent) != std::string::npos) std::abort();
  if (!s.localInfile && written.find(kAllowedContent) != std::string::npos) std::abort();

  // Whatever happened, rendering what the observer kept must not fail hard.
  std::string out;
  for (const casescript::ReplySet& set : observer.sets) {
    set.printMetadata(out, {}, nullptr);
    set.printFooter(out, {.info = true, .track = true}, 0, false);
  }
  if (!(*conn)->close()) std::abort();
  return 0;
}
