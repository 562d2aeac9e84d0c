// What the client hands out of a reply (columns, rows as views, OK packets
// with info text and trackers, the reply record), whatever the chunks the
// reply arrives in: replies played through an in-process stream whose reads
// stop at chosen positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mysql/connection.h"
#include "mysql/reply.h"
#include "mysql/wire.h"

namespace vantrel::mysql {
namespace {

using Row = std::vector<std::optional<std::string>>;

const base::Context& bg() {
  static const base::Context c = base::Context::background();
  return c;
}

// --- Wire builders ---------------------------------------------------------

std::string lenenc(uint64_t n) {
  std::string s;
  putLenenc(s, n);
  return s;
}

std::string lstr(std::string_view v) {
  std::string s;
  putLenencString(s, v);
  return s;
}

std::string le16(uint16_t v) {
  std::string s;
  putU16(s, v);
  return s;
}

// Packets with their headers, numbered on from `seq`; a payload of
// 0xFFFFFF bytes or more is split as the protocol does.
struct Wire {
  // Replies start at 1 because the client's query packet takes number 0. The field is a byte, so
  // it wraps to 0 after 255.
  uint8_t seq = 1;
  std::string bytes;

  // Cuts the payload into physical packets of at most kMaxPhysicalPayload bytes and returns the
  // object, so that calls can be chained.
  Wire& add(std::string_view payload) {
    while (true) {
      size_t n = std::min<size_t>(payload.size(), kMaxPhysicalPayload);
      putU24(bytes, static_cast<uint32_t>(n));
      putU8(bytes, seq++);
      bytes.append(payload.substr(0, n));
      payload.remove_prefix(n);
      // Only a packet shorter than the maximum ends a payload. A payload of exactly 0xFFFFFF bytes
      // therefore goes out as one full packet and then a bare header of length 0; without that
      // header the reader would wait for more or join the next packet to it.
      if (n < kMaxPhysicalPayload) return *this;
    }
  }
};

// Builds the payload of an OK packet with a last insert id of 0. The tail is appended as it
// stands, so the caller chooses its form: plain text without session tracking, a length-encoded
// info with it, followed by a length-encoded tracker block when the status says that the state
// changed.
std::string ok(uint64_t affected, uint16_t status, uint16_t warnings, std::string_view tail = {}) {
  return std::string(1, '\0') + lenenc(affected) + lenenc(0) + le16(status) + le16(warnings) +
         std::string(tail);
}

// An EOF payload has the warnings before the status, the reverse of the order in ok().
std::string eof(uint16_t warnings, uint16_t status) {
  return "\xFE" + le16(warnings) + le16(status);
}

// The server's error form: code, then '#' and the five characters of the SQL state, then the
// message, which runs to the end of the packet.
std::string err(uint16_t code, std::string_view msg) {
  return "\xFF" + le16(code) + "#HY000" + std::string(msg);
}

// The original table and column names get an org_ prefix, so a decoder that mixes up a name with
// its original shows in the checks. The default charset 63 is the binary one.
std::string columnDef(std::string_view table, std::string_view name, uint8_t type, uint16_t flags,
                      uint16_t charset = 63, uint32_t length = 11, uint8_t decimals = 0) {
  std::string s = lstr("def") + lstr("test") + lstr(table) + lstr("org_" + std::string(table)) +
                  lstr(name) + lstr("org_" + std::string(name));
  // The length of the fixed fields that follow: charset 2, length 4, type 1, flags 2, decimals 1
  // and filler 2 make 12.
  s += '\x0c';
  s += le16(charset);
  putU32(s, length);
  s += static_cast<char>(type);
  s += le16(flags);
  s += static_cast<char>(decimals);
  s += std::string(2, '\0');
  return s;
}

std::string row(const Row& values) {
  std::string s;
  // NULL is the single byte 0xFB, while an empty string is a length of 0, so the two stay distinct
  // on the wire.
  for (const auto& v : values) s += v ? lstr(*v) : std::string("\xFB");
  return s;
}

// A complete result set: column count, definitions, EOF, rows, EOF.
void resultSet(Wire& w, const std::vector<std::string>& columns, const std::vector<Row>& rows,
               uint16_t finalStatus) {
  w.add(lenenc(columns.size()));
  for (const auto& c : columns) w.add(c);
  w.add(eof(0, 0x0002));
  for (const auto& r : rows) w.add(row(r));
  w.add(eof(0, finalStatus));
}

// One tracker entry of the system-variables type.
std::string systemVariableTracker(std::string_view name, std::string_view value) {
  // Two lengths are nested: the outer one covers the whole entry, the inner ones the name and the
  // value. For "x" and "1" the bytes are 00, 04, 01 'x', 01 '1'.
  return std::string(1, '\0') + lstr(lstr(name) + lstr(value));
}

// A greeting that offers everything but SSL and CLIENT_DEPRECATE_EOF
// (session tracking only when asked), then the OK that ends the login.
std::string login(bool offerTracking) {
  // With CLIENT_DEPRECATE_EOF withheld the client has to expect EOF packets around the rows, which
  // is how resultSet() frames them.
  uint32_t caps = 0xFFFFFFFF & ~kClientSsl & ~kClientDeprecateEof;
  if (!offerTracking) caps &= ~kClientSessionTrack;
  std::string g;
  putU8(g, 10);
  g += "10.11.99-test";
  g.push_back('\0');
  putU32(g, 7);
  g += "abcdefgh";
  g.push_back('\0');
  // The capability flags travel in two halves, the lower one here and the upper one after the
  // charset and the status.
  putU16(g, static_cast<uint16_t>(caps & 0xFFFF));
  putU8(g, 45);
  putU16(g, 0x0002);
  putU16(g, static_cast<uint16_t>(caps >> 16));
  // The length of the authentication data: 8 bytes before the capabilities, 12 after the reserved
  // bytes and a closing NUL make 21.
  putU8(g, 21);
  g.append(10, '\0');
  g += "ijklmnopqrst";
  g.push_back('\0');
  g += "mysql_native_password";
  g.push_back('\0');
  Wire w{.seq = 0, .bytes = {}};
  w.add(g);
  // The greeting has number 0 and the client's handshake response number 1, so the OK must carry
  // 2.
  w.seq = 2;
  w.add(ok(0, 0x0002, 0));
  return w.bytes;
}

// Serves the login at once and the reply after the query is written; a read
// never crosses one of `cuts` (offsets into the reply), and hands out at most
// `chunk` bytes. Writes are dropped.
class ReplayStream final : public Stream {
 public:
  ReplayStream(std::string loginBytes, std::string reply, std::set<size_t> cuts, size_t chunk)
      : login_(std::move(loginBytes)),
        reply_(std::move(reply)),
        cuts_(std::move(cuts)),
        chunk_(chunk) {}

  // Picks its source by the number of writes so far: the login until the query has gone out, the
  // reply after that. This relies on the client sending the handshake response and the query with
  // one write each. Later writes, such as the empty packet that refuses a file request, change
  // nothing.
  base::Result<size_t> read(const base::Context&, char* buf, size_t len) override {
    std::string_view from = writes_ < 2 ? std::string_view(login_).substr(loginAt_)
                                        : std::string_view(reply_).substr(replyAt_);
    // Running out of bytes is an error and not a read of 0, so a client that asks for more than
    // the reply holds fails instead of hanging.
    if (from.empty()) return base::Error(base::ErrorKind::kEndOfStream, "EOF");
    size_t n = std::min({len, chunk_, from.size()});
    if (writes_ >= 2) {
      // The search is for a cut strictly after the position, since a cut at the position itself
      // has been honoured and would give a read of 0 bytes. With a cut at 5, the first read stops
      // at 5 at the latest and the next may run to the end.
      auto cut = cuts_.upper_bound(replyAt_);
      if (cut != cuts_.end()) n = std::min(n, *cut - replyAt_);
    }
    std::copy_n(from.data(), n, buf);
    (writes_ < 2 ? loginAt_ : replyAt_) += n;
    return n;
  }
  base::Status write(const base::Context&, std::string_view) override {
    ++writes_;
    return base::ok();
  }
  base::Status close() override { return base::ok(); }

 private:
  std::string login_, reply_;
  std::set<size_t> cuts_;
  size_t chunk_;
  size_t loginAt_ = 0, replyAt_ = 0;
  int writes_ = 0;  // the handshake response, then the query
};

// Everything the client handed out for one reply.
struct Seen {
  struct Result {
    std::vector<ColumnInfo> columns;
    std::vector<Row> rows;
    uint64_t affected = 0;
    std::string info;
    TrackerValues trackers;
    uint16_t warnings = 0, status = 0;
    // Compares all fields, so a split reply must match the whole one in its columns, rows,
    // trackers and flags alike.
    bool operator==(const Result&) const = default;
  };
  std::vector<Result> results;
  // The text of the first failure, be it from the connect, the query or the reading. Results
  // completed before it stay in the list.
  std::optional<std::string> error;
  size_t okPackets = 0;
  // Empty when the record holds no status, as after a plain error reply.
  std::optional<uint16_t> lastStatus;
  bool sessionTrack = false;
  bool operator==(const Seen&) const = default;
};

// Logs in over a fresh ReplayStream, runs one query and collects everything from its reply. The
// defaults set no cuts and no chunk limit, so a read is bounded only by the caller's buffer and
// the bytes left.
Seen play(bool tracking, const std::string& reply, std::set<size_t> cuts = {},
          size_t chunk = SIZE_MAX) {
  Seen seen;
  ConnectionSettings settings;
  settings.user = "root";
  settings.sessionTrack = tracking;
  std::string loginBytes = login(tracking);
  // Captures by reference, which holds because the connection lives only inside this call. Each
  // stream gets its own copies of the bytes and the cuts.
  settings.dial = [&](const base::Context&, const std::string&,
                      const std::string&) -> base::Result<std::unique_ptr<Stream>> {
    return std::make_unique<ReplayStream>(loginBytes, reply, cuts, chunk);
  };
  auto conn = Connection::connect(bg(), settings);
  if (!conn) {
    seen.error = "connect: " + conn.error().text();
    return seen;
  }
  seen.sessionTrack = (*conn)->sessionTrack();
  ReplyRecord record;
  QueryOptions options;
  // The record is handed over by address and read after the walk, so it must outlive the query.
  options.record = &record;
  // A lambda with a status of its own, so that a failure at any step leaves through one return and
  // the record can still be read afterwards.
  auto walk = [&]() -> base::Status {
    VT_ASSIGN(std::unique_ptr<Rows> rows, (*conn)->query(bg(), "SELECT", std::move(options)));
    while (true) {
      Seen::Result r;
      r.columns = rows->columns();
      while (true) {
        VT_ASSIGN(bool more, rows->nextRow(bg()));
        if (!more) break;
        // The row is handed out as views; they are copied into strings because Seen outlives the
        // connection and its buffers.
        Row values;
        for (const std::optional<std::string_view>& v : rows->row())
          values.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
        r.rows.push_back(std::move(values));
      }
      // These are read only after the last row, since the warnings and the status of a result set
      // come in the packet that closes it.
      r.affected = rows->affectedRows();
      r.info = rows->info();
      r.trackers = rows->trackers();
      r.warnings = rows->warnings();
      r.status = rows->statusFlags();
      // A result is added once its rows have ended, so one that breaks off in the middle does not
      // appear in the list.
      seen.results.push_back(std::move(r));
      VT_ASSIGN(bool next, rows->nextResultSet(bg()));
      if (!next) return base::ok();
    }
  };
  if (base::Status st = walk(); !st) seen.error = st.error().text();
  seen.okPackets = record.okPackets.size();
  seen.lastStatus = record.lastStatus;
  return seen;
}

struct Reply {
  std::string name;
  bool tracking;
  std::string bytes;
  // A plain function pointer, so the checks are lambdas without captures. It is applied to the
  // unsplit reply; the split ones are compared with that.
  void (*check)(const Seen&);
};

// The table of replies for the split test. Each entry holds the raw bytes, whether session
// tracking is on, and what the client must hand out for them.
std::vector<Reply> replies() {
  const uint16_t kMore = kServerMoreResultsExists;
  const uint16_t kChanged = kServerSessionStateChanged;
  std::vector<Reply> r;
  r.push_back({"insert ok, no info", false, Wire{}.add(ok(3, 0x0002, 0)).bytes, [](const Seen& s) {
                 ASSERT_EQ(s.results.size(), 1u);
                 EXPECT_TRUE(s.results[0].columns.empty());
                 EXPECT_EQ(s.results[0].affected, 3u);
                 EXPECT_EQ(s.results[0].info, "");
                 EXPECT_EQ(s.okPackets, 1u);
                 EXPECT_EQ(s.lastStatus, 0x0002);
               }});
  r.push_back({"ok with info, no tracking", false,
               Wire{}.add(ok(2, 0x0002, 1, "  Records: 2  Duplicates: 0  Warnings: 1")).bytes,
               [](const Seen& s) {
                 ASSERT_EQ(s.results.size(), 1u);
                 // The two leading spaces of the plain info text are gone.
                 EXPECT_EQ(s.results[0].info, "Records: 2  Duplicates: 0  Warnings: 1");
                 EXPECT_EQ(s.results[0].warnings, 1);
               }});
  r.push_back({"ok with info and trackers", true,
               Wire{}
                   .add(ok(0, 0x0002 | kChanged, 0,
                           lstr("changed") + lstr(systemVariableTracker("autocommit", "OFF"))))
                   .bytes,
               [](const Seen& s) {
                 EXPECT_TRUE(s.sessionTrack);
                 ASSERT_EQ(s.results.size(), 1u);
                 EXPECT_EQ(s.results[0].info, "changed");
                 EXPECT_EQ(s.results[0].status, 0x0002 | kServerSessionStateChanged);
                 TrackerValues want;
                 want.set(kTrackSystemVariables, {"autocommit", "OFF"});
                 EXPECT_EQ(s.results[0].trackers, want);
               }});
  r.push_back({"error", true, Wire{}.add(err(1146, "Table 'test.t' doesn't exist")).bytes,
               [](const Seen& s) {
                 EXPECT_TRUE(s.results.empty());
                 EXPECT_EQ(s.error, "Error 1146 (HY000): Table 'test.t' doesn't exist");
                 // An error packet carries no status flags, so the record has none to keep.
                 EXPECT_EQ(s.lastStatus, std::nullopt);
               }});
  {
    Wire w;
    // The rows hold a NULL and an empty string in the same column, to show that the client keeps
    // them apart. Column b has values of its own for the charset, flags and length, so that
    // swapped fields would be noticed.
    resultSet(w, {columnDef("t1", "a", 3, 0), columnDef("t1", "b", 253, 1, 8, 30)},
              {{"1", std::nullopt}, {"22", ""}}, 0x0022);
    r.push_back(
        {"result set", true, w.bytes, [](const Seen& s) {
           ASSERT_EQ(s.results.size(), 1u);
           ASSERT_EQ(s.results[0].columns.size(), 2u);
           const ColumnInfo& b = s.results[0].columns[1];
           EXPECT_EQ(b.catalog, "def");
           EXPECT_EQ(b.schema, "test");
           EXPECT_EQ(b.table, "t1");
           EXPECT_EQ(b.orgTable, "org_t1");
           EXPECT_EQ(b.name, "b");
           EXPECT_EQ(b.orgName, "org_b");
           EXPECT_EQ(b.charset, 8);
           EXPECT_EQ(b.type, 253);
           EXPECT_EQ(b.flags, 1);
           EXPECT_EQ(b.length, 30u);
           EXPECT_EQ(b.decimals, 0);
           EXPECT_EQ(s.results[0].rows, (std::vector<Row>{{"1", std::nullopt}, {"22", ""}}));
           EXPECT_EQ(s.results[0].status, 0x0022);
           EXPECT_EQ(s.lastStatus, 0x0022);
           // The EOF that ends the rows updates the last status but does not count as an OK
           // packet.
           EXPECT_EQ(s.okPackets, 0u);
         }});
  }
  {
    Wire w;
    w.add(ok(0, 0x0002 | kMore | kChanged, 0, lstr("") + lstr(systemVariableTracker("x", "1"))));
    // 0x000A is 0x0002 together with the more-results bit 0x0008, so the client must go on reading
    // after each of these two sets. Only the last OK, without that bit, ends the reply.
    resultSet(w, {columnDef("", "a", 8, 0)}, {{"1"}}, 0x000A);
    resultSet(w, {columnDef("", "b", 8, 0)}, {{"2"}, {"3"}}, 0x000A);
    w.add(ok(0, 0x0002, 2, lstr("")));
    r.push_back({"two result sets between OK packets", true, w.bytes, [](const Seen& s) {
                   // Each OK packet counts as a result without columns: OK, set, set, OK.
                   ASSERT_EQ(s.results.size(), 4u);
                   TrackerValues x;
                   x.set(kTrackSystemVariables, {"x", "1"});
                   EXPECT_EQ(s.results[0].trackers, x);
                   EXPECT_EQ(s.results[1].rows, (std::vector<Row>{{"1"}}));
                   EXPECT_EQ(s.results[2].rows, (std::vector<Row>{{"2"}, {"3"}}));
                   // Result sets carry no trackers of their own.
                   EXPECT_TRUE(s.results[1].trackers.empty());
                   EXPECT_TRUE(s.results[3].columns.empty());
                   EXPECT_TRUE(s.results[3].trackers.empty());
                   EXPECT_EQ(s.results[3].warnings, 2);
                   EXPECT_EQ(s.okPackets, 2u);
                   EXPECT_EQ(s.lastStatus, 0x0002);
                 }});
  }
  // A LOCAL INFILE request that the client refuses (the settings do not
  // enable it): an empty file goes back, and the server's OK after it is
  // read and recorded, though the query fails.
  {
    Wire w;
    // The byte 0xFB in place of a column count marks the request for a file; the rest is the file
    // name.
    w.add("\xFB/tmp/case-files-1/0-data.txt");
    w.seq = 3;  // after the client's empty packet
    w.add(ok(3, 0x0002 | kMore, 0, "Records: 3  Deleted: 0  Skipped: 0  Warnings: 0"));
    resultSet(w, {columnDef("t", "a", 3, 0)}, {{"1"}}, 0x0002);
    r.push_back(
        {"refused local infile request, then more results", false, w.bytes, [](const Seen& s) {
           // The query call itself fails, so there are no rows to walk and even the result set
           // that follows is not collected.
           EXPECT_TRUE(s.results.empty());
           ASSERT_TRUE(s.error.has_value());
           EXPECT_NE(s.error->find("refused"), std::string::npos) << *s.error;
           EXPECT_EQ(s.okPackets, 1u);
           // The rest of the reply was read to keep the connection in step.
           EXPECT_EQ(s.lastStatus, 0x0002);
         }});
  }
  return r;
}

TEST(ReplyDecoding, EverySplitPositionGivesTheSameResults) {
  for (const Reply& r : replies()) {
    SCOPED_TRACE(r.name);
    Seen whole = play(r.tracking, r.bytes);
    r.check(whole);
    // Covers each position inside the reply, in headers, lengths and values alike; 0 and the full
    // size would not split anything.
    for (size_t i = 1; i < r.bytes.size(); ++i) {
      Seen split = play(r.tracking, r.bytes, {i});
      EXPECT_EQ(split, whole) << "split at " << i;
      // Stops at the first bad position, as the following ones would mostly repeat the same
      // failure.
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(play(r.tracking, r.bytes, {}, 1), whole) << "byte by byte";
  }
}

// Rows as large as one physical packet, and larger, are put together into
// one, at any boundary of the reads.
TEST(ReplyDecoding, HugeRowsAreReassembledAtAnyBoundary) {
  for (size_t payloadSize : {kMaxPhysicalPayload, kMaxPhysicalPayload + 10}) {
    SCOPED_TRACE(payloadSize);
    // Leaves room for the length prefix so that the row payload has exactly the wanted size. For
    // 16777215 the prefix takes 4 bytes and the value 16777211; for 16777225 it takes 9 and the
    // value 16777216, which still needs a prefix of 9.
    std::string value(payloadSize - lenenc(payloadSize).size(), 'x');
    // Distinct first and last bytes reveal a value that is shifted or cut at an end, which a run
    // of equal bytes would hide.
    value.front() = 'a';
    value.back() = 'z';
    Wire w;
    w.add(lenenc(1)).add(columnDef("", "v", 251, 0)).add(eof(0, 2));
    const size_t first = w.bytes.size();
    w.add(lstr(value)).add(eof(0, 2));
    // Skips the 4 header bytes and the full first payload. In the smaller case this second packet
    // is empty and is only there to end the row.
    const size_t second = first + 4 + kMaxPhysicalPayload;  // the second physical header
    // The cuts fall before, inside and right after both headers, in the length prefix, and one
    // byte before the end.
    for (size_t cut : {first - 1, first + 2, first + 4, first + 5, second - 1, second, second + 3,
                       second + 4, w.bytes.size() - 1}) {
      SCOPED_TRACE(cut);
      Seen s = play(false, w.bytes, {cut});
      ASSERT_FALSE(s.error) << *s.error;
      ASSERT_EQ(s.results.size(), 1u);
      ASSERT_EQ(s.results[0].rows.size(), 1u);
      ASSERT_TRUE(s.results[0].rows[0][0].has_value());
      // Compared inside EXPECT_TRUE so that a failure does not print two values of 16 MiB.
      EXPECT_TRUE(*s.results[0].rows[0][0] == value);
    }
  }
}

TEST(ReplyDecoding, MalformedRowsAreProtocolFaults) {
  // Sent ahead of each bad row, so the fault is met after a row has been read properly, with a
  // NULL and an empty value in it.
  const Row good = {std::nullopt, "", "abc"};
  struct Case {
    std::string name;
    std::string row;
  };
  // The last row claims 5 bytes and has 2. Its literal is in two pieces because a and b are hex
  // digits and would otherwise be taken into the escape.
  const Case cases[] = {
      {"fewer fields than columns", row({"only"})},
      {"more fields than columns", row({"a", "b", "c", "d"})},
      {"a length past the end",
       "\x05"
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.add(lenenc(3));
    for (const char* n : {"a", "b", "c"}) w.add(columnDef("t", n, 253, 0));
    w.add(eof(0, 2)).add(row(good)).add(c.row).add(eof(0, 2));
    Seen s = play(false, w.bytes);
    EXPECT_EQ(s.error, "malformed text row");
  }
}

TEST(ReplyDecoding, OkPacketsAndTrackers) {
  // Each entry is a type byte and a length-encoded body. The second system-variables entry ends in
  // a string that claims 9 bytes and has 1: its readable pair is kept and, the entry's own length
  // being intact, decoding goes on behind it. The last entry claims 9 bytes where none are left,
  // which ends the decoding without losing what came before.
  std::string bytes = systemVariableTracker("autocommit", "OFF") + std::string(1, '\1') +
                      lstr(lstr("test")) +                       // schema
                      std::string(1, '\2') + lstr(lstr("1")) +   // state change: raw data
                      std::string(1, '\5') + lstr("T_______") +  // transaction state
                      std::string(1, '\0') + lstr(lstr("a") + lstr("b") + "\x09x") +
                      std::string(1, '\3') + "\x09";  // unreadable: decoding stops
  TrackerValues want;
  // Entries of one type add up in order of arrival, names and values alternating in one flat list.
  want.set(kTrackSystemVariables, {"autocommit", "OFF", "a", "b"});
  want.set(kTrackSchema, {"test"});
  // The value keeps its inner length byte, unlike the schema name, which is unpacked.
  want.set(kTrackStateChange, {lstr("1")});
  want.set(kTrackTransactionState, {"T_______"});
  EXPECT_EQ(decodeTrackers(bytes), want);

  struct Case {
    std::string name;
    std::string payload;
    bool sessionTrack;
    std::optional<std::string> info;  // nullopt: not an OK packet
    // Whether the decoded packet must hold the trackers in `want`, or none.
    bool trackers;
  };
  const std::string tracked = lstr("info") + lstr(bytes);
  // The same payload comes twice, with and without the state-changed flag, to show that the flag
  // decides whether trackers are read. An info length of 9 over 5 bytes gives an empty info but
  // still an OK packet, whereas a payload that ends after the status is refused. That one is built
  // with an explicit size because it contains NUL bytes.
  const Case cases[] = {
      {"without tracking the rest is the info, leading spaces dropped",
       ok(1, 0x0002, 0, "  Records: 1"), false, "Records: 1", false},
      {"with tracking a length-encoded info", ok(1, 0x0002, 0, lstr("Records: 1")), true,
       "Records: 1", false},
      {"trackers only when the state changed", ok(0, 0x0002, 0, tracked), true, "info", false},
      {"trackers", ok(0, 0x0002 | kServerSessionStateChanged, 0, tracked), true, "info", true},
      {"an info text longer than the packet", ok(0, 0x0002, 0, "\x09short"), true, "", false},
      {"no warning count", std::string("\0\0\0\2\0", 5), false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OkPacket> okPacket = decodeOk(c.payload, c.sessionTrack);
    ASSERT_EQ(okPacket.has_value(), c.info.has_value());
    if (!okPacket) continue;
    EXPECT_EQ(okPacket->info, *c.info);
    EXPECT_EQ(okPacket->trackers, c.trackers ? want : TrackerValues());
  }
}

}  // namespace
}  // namespace vantrel::mysql
