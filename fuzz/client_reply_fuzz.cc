// A hostile server's replies after a valid login, played to the client
// through its dial hook as a session runs them: OK, ERR and EOF packets,
// result set headers, column definitions, text rows, several results, split
// packets and LOCAL INFILE requests.
//
// Input: byte 0 picks the operation, session tracking, the playing mode (raw
// or framed, see fake_server.h) and whether LOCAL INFILE is enabled, byte 1
// the largest chunk a read hands out, the rest is what the server sends
// after its greeting and the OK that ends the login.
//
// LOCAL INFILE requests are answered from a private working directory that
// holds the one-letter names the query allows: "d" a regular file, "p" a
// FIFO (opening it must not block), "n" nothing; and "s", a regular file the
// query does not allow.
//
// Invariants besides "no crash, no leak, no hang":
// - the client's failures are error values, and a connection whose reply was
//   not read to its end is unusable afterwards;
// - everything the client hands out (columns, row values, OK packets with
//   info text and trackers, the reply record) agrees with a small reference
//   decoder (reference_reply.h) run over the very bytes the client read: the
//   values a case prints are the client's, LOCAL INFILE exchanges included;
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

#include "fake_server.h"
#include "mysql/connection.h"
#include "mysql/reply.h"
#include "mysql/wire.h"
#include "reference_reply.h"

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
// The directory is removed when the process exits; give libFuzzer absolute
// corpus and artifact paths (scripts/fuzz does), since relative ones would
// now point into it.
char fileDirectory[] = "/tmp/vantrel-client-reply-fuzz-XXXXXX";

void removeFileDirectory() {
  for (const char* name : {"d", "s", "p"}) {
    std::string path = std::string(fileDirectory) + "/" + name;
    ::unlink(path.c_str());
  }
  ::rmdir(fileDirectory);
}

void enterFileDirectory() {
  if (::mkdtemp(fileDirectory) == nullptr || ::chdir(fileDirectory) != 0) std::abort();
  std::atexit(removeFileDirectory);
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
// client writes and, once `reading` is set, of everything it reads.
class RecordingStream final : public mysql::Stream {
 public:
  RecordingStream(std::unique_ptr<fuzz::FakeServer> server, std::string& written, std::string& read,
                  const bool& reading)
      : server_(std::move(server)), written_(written), read_(read), reading_(reading) {}
  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override {
    base::Result<size_t> n = server_->read(ctx, buf, len);
    if (n && reading_) read_.append(buf, *n);
    return n;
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
  std::string& read_;
  const bool& reading_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameTrackers(const mysql::TrackerValues& client,
                  const std::map<uint8_t, std::vector<std::string>>& ref) {
  for (const auto& [type, values] : ref)
    if (client.values(type) != values) return false;
  for (int type = 0; type < 256; ++type) {
    if (!client.values(static_cast<uint8_t>(type)).empty() &&
        ref.find(static_cast<uint8_t>(type)) == ref.end())
      return false;
  }
  return true;
}

bool sameColumn(const mysql::ColumnInfo& c, const fuzz::RefColumn& r) {
  return c.catalog == r.names[0] && c.schema == r.names[1] && c.table == r.names[2] &&
         c.orgTable == r.names[3] && c.name == r.names[4] && c.orgName == r.names[5] &&
         c.charset == r.charset && c.length == r.length && c.type == r.type && c.flags == r.flags &&
         c.decimals == r.decimals;
}

// Walks every result and row the client hands out, checking each against the
// reference decoding of the bytes read so far at the end (rows as views are
// compared as they come, copied first since they live until the next read).
struct ClientResult {
  std::vector<mysql::ColumnInfo> columns;
  std::vector<Row> rows;
  bool complete = false;  // the client read the result to its end
  uint64_t affected = 0, insertId = 0;
  uint16_t status = 0, warnings = 0;
  std::string info;
  mysql::TrackerValues trackers;
};

std::vector<ClientResult> walk(const base::Context& ctx, mysql::Rows& rows) {
  std::vector<ClientResult> seen;
  for (int results = 0; results < 64; ++results) {
    ClientResult& r = seen.emplace_back();
    r.columns = rows.columns();
    for (int n = 0; n < 4096; ++n) {
      base::Result<bool> more = rows.nextRow(ctx);
      if (!more) return seen;
      if (!*more) break;
      Row values;
      for (const std::optional<std::string_view>& v : rows.row())
        values.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
      r.rows.push_back(std::move(values));
    }
    r.complete = true;
    r.affected = rows.affectedRows();
    r.insertId = rows.insertId();
    r.status = rows.statusFlags();
    r.warnings = rows.warnings();
    r.info = rows.info();
    r.trackers = rows.trackers();
    base::Result<bool> next = rows.nextResultSet(ctx);
    if (!next || !*next) return seen;
  }
  return seen;
}

void compare(const std::vector<ClientResult>& client, const std::vector<fuzz::RefResult>& ref) {
  check(client.size() <= ref.size());
  for (size_t i = 0; i < client.size(); ++i) {
    const ClientResult& c = client[i];
    const fuzz::RefResult& r = ref[i];
    check(c.columns.empty() == r.ok);
    check(c.columns.size() == r.columns.size());
    for (size_t k = 0; k < c.columns.size(); ++k) check(sameColumn(c.columns[k], r.columns[k]));
    check(c.rows.size() <= r.rows.size());
    for (size_t k = 0; k < c.rows.size(); ++k) check(c.rows[k] == r.rows[k]);
    if (!c.complete) continue;
    check(c.rows.size() == r.rows.size());
    check(c.status == r.status && c.warnings == r.warnings);
    if (r.ok) {
      check(c.affected == r.affected && c.insertId == r.insertId);
      check(c.info == r.info && sameTrackers(c.trackers, r.trackers));
    }
  }
}

// The OK packets the client recorded are the reference's, in order.
void compareRecord(const mysql::ReplyRecord& record, const std::vector<fuzz::RefResult>& ref) {
  size_t k = 0;
  for (const fuzz::RefResult& r : ref) {
    if (!r.ok) continue;
    if (k == record.okPackets.size()) return;
    const mysql::OkPacket& ok = record.okPackets[k++];
    check(ok.affectedRows == r.affected && ok.insertId == r.insertId && ok.status == r.status &&
          ok.warnings == r.warnings && ok.info == r.info && sameTrackers(ok.trackers, r.trackers));
  }
  check(k == record.okPackets.size());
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

  mysql::ConnectionSettings s;
  s.user = "root";
  s.address = "/fuzz/sql.sock";
  s.maxPacket = 1 << 20;
  s.multiStatements = true;
  s.sessionTrack = (flags & 0x04) != 0;
  s.localInfile = (flags & 0x40) != 0;
  std::string written;   // everything the client sent after the login began
  std::string received;  // everything the client read after the login
  bool reading = false;
  s.dial = [&](const base::Context&, const std::string&,
               const std::string&) -> base::Result<std::unique_ptr<mysql::Stream>> {
    return std::make_unique<RecordingStream>(
        std::make_unique<fuzz::FakeServer>(login(), script, framed, chunk), written, received,
        reading);
  };

  static const base::Context ctx = base::Context::background();
  base::Result<std::unique_ptr<mysql::Connection>> conn = mysql::Connection::connect(ctx, s);
  if (!conn) std::abort();  // the login itself is valid
  reading = true;
  const bool sessionTrack = (*conn)->sessionTrack();
  check(sessionTrack == s.sessionTrack);

  mysql::ReplyRecord record;
  auto options = [&] {
    mysql::QueryOptions o;
    o.record = &record;
    o.localFiles = {"d", "p", "n"};
    return o;
  };
  switch ((flags >> 4) & 0x03) {
    case 0: {
      base::Result<std::unique_ptr<mysql::Rows>> rows = (*conn)->query(ctx, "SELECT 1", options());
      std::vector<ClientResult> seen;
      if (rows) seen = walk(ctx, **rows);
      std::vector<fuzz::RefResult> ref = fuzz::refDecode(received, sessionTrack);
      compare(seen, ref);
      compareRecord(record, ref);
      break;
    }
    case 1:
      (void)(*conn)->exec(ctx, "DO 1", options());
      compareRecord(record, fuzz::refDecode(received, sessionTrack));
      break;
    case 2:
      (void)(*conn)->ping(ctx);
      break;
    default:
      // The two commands that end in OK or ERR, over whatever the peer
      // answers (an auth switch request, a packet out of sequence...).
      if (flags & 0x01) {
        (void)(*conn)->changeUser(ctx, mysql::UserChange{.user = "u", .password = "pw"});
      } else {
        (void)(*conn)->resetConnection(ctx);
      }
      break;
  }

  if (written.find(kSecretContent) != std::string::npos) std::abort();
  if (!s.localInfile && written.find(kAllowedContent) != std::string::npos) std::abort();
  if (!(*conn)->close()) std::abort();
  return 0;
}
