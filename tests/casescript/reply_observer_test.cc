/*
 * Builds MySQL replies byte by byte and checks the state a ReplyObserver reaches after reading
 * them, with no server involved. The encoders at the top nest: integers and strings form payloads,
 * packet() puts headers around them, and resultSet() chains packets into a reply. The framing
 * tests feed() such bytes in pieces cut at different places and expect the same end state. The
 * later tests go around the framing, handing single payloads to the observer's own packet(),
 * filling rawRows directly, or calling the decoding and printing parts on hand-made values.
 */
#include "casescript/session/reply_observer.h"

#include <gtest/gtest.h>

#include "mysql/wire.h"

#include <deque>
#include <string>
#include <vector>

namespace vantrel::casescript {
namespace {

using Row = std::vector<std::optional<std::string>>;

// --- Wire builders --------------------------------------------------------

std::string lenenc(uint64_t n) {
  // MySQL's length-encoded integer. Values up to 0xFA are their own single byte, because the first
  // bytes from 0xFB up have other meanings: 0xFB is NULL in a text row, and 0xFC, 0xFD and 0xFE
  // announce two, three and eight bytes. So 300 becomes FC 2C 01.
  std::string s;
  // Writes the low `width` bytes of n, lowest first; it captures n and s by reference and so
  // appends straight to the result.
  auto put = [&](int width) {
    for (int i = 0; i < width; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  };
  if (n <= 0xFA) {
    s += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    s += '\xFC';
    put(2);
  } else if (n <= 0xFFFFFF) {
    s += '\xFD';
    put(3);
  } else {
    s += '\xFE';
    put(8);
  }
  return s;
}

// The length counts bytes, and an empty string still takes one zero byte: "def" becomes 03 64 65
// 66.
std::string lstr(std::string_view v) { return lenenc(v.size()) + std::string(v); }

// Low byte first, so 0x0002 gives 02 00. The braces pick the initializer-list constructor, which
// keeps zero bytes that a C string would end at.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// One logical packet, split into 0xFFFFFF-byte physical packets as the
// protocol does (a payload that is an exact multiple ends with an empty one).
std::string packet(std::string_view payload, uint8_t seq = 1) {
  // Each physical packet starts with a three-byte length, low byte first, and a sequence number. A
  // five-byte payload with the default seq gets the header 05 00 00 01. The number rises per
  // physical packet and wraps after 255.
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t n = std::min<size_t>(payload.size() - pos, 0xFFFFFF);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>(seq++);
    out.append(payload.substr(pos, n));
    pos += n;
    // The test is on the size of this piece, not on whether payload is used up. With exactly
    // 0xFFFFFF bytes the first pass does not return, and a second pass with n = 0 writes the empty
    // packet that tells the reader the payload is over.
    if (n < 0xFFFFFF) return out;
  }
}

// The second count is the last insert id, fixed at zero. The tail is appended as it stands,
// because its form depends on the session: with tracking the info text has a length prefix,
// without it the info simply runs to the end of the packet. Callers add lstr() when they need it.
std::string ok(uint64_t affected, uint16_t status, uint16_t warnings, std::string_view tail = {}) {
  return std::string(1, '\0') + lenenc(affected) + lenenc(0) + le16(status) + le16(warnings) +
         std::string(tail);
}

// Warnings come before the status here, the reverse of ok(). The payload is five bytes long.
std::string eof(uint16_t warnings, uint16_t status) {
  return "\xFE" + le16(warnings) + le16(status);
}

// After the code come a '#' and a five-character SQL state, then the message up to the end of the
// packet.
std::string err(uint16_t code, std::string_view msg) {
  return "\xFF" + le16(code) + "#HY000" + std::string(msg);
}

// Six strings come first: catalog, schema, table alias, original table, column alias, original
// column. The "org_" prefix keeps an alias and its original apart, so a decoder that swaps the two
// fails a comparison.
std::string columnDef(std::string_view table, std::string_view name, uint8_t type, uint16_t flags,
                      uint16_t charset = 63, uint32_t length = 11, uint8_t decimals = 0) {
  std::string s = lstr("def") + lstr("test") + lstr(table) + lstr("org_" + std::string(table)) +
                  lstr(name) + lstr("org_" + std::string(name));
  // The length of the fixed fields that follow: charset 2, length 4, type 1, flags 2, decimals 1
  // and filler 2 make 12.
  s += '\x0c';
  s += le16(charset);
  for (int i = 0; i < 4; ++i) s += static_cast<char>((length >> (8 * i)) & 0xFF);
  s += static_cast<char>(type);
  s += le16(flags);
  s += static_cast<char>(decimals);
  s += std::string(2, '\0');
  return s;
}

// NULL is the lone byte 0xFB and an empty string is a zero length, so the two stay distinct on the
// wire.
std::string row(const Row& values) {
  std::string s;
  for (const auto& v : values) s += v ? lstr(*v) : std::string("\xFB");
  return s;
}

// A complete result set: column count, definitions, EOF, rows, EOF.
std::string resultSet(const std::vector<std::string>& columns, const std::vector<Row>& rows,
                      uint16_t finalStatus) {
  // Every packet here carries sequence number 1, so these replies suit an observer that does not
  // check the numbering.
  std::string s = packet(lenenc(columns.size()));
  for (const auto& c : columns) s += packet(c);
  // The EOF after the definitions has a fixed status. Only the closing EOF takes finalStatus,
  // which is where the more-results bit has to be for another result to follow.
  s += packet(eof(0, 0x0002));
  for (const auto& r : rows) s += packet(row(r));
  s += packet(eof(0, finalStatus));
  return s;
}

// One tracker entry of the system-variables type.
std::string systemVariableTracker(std::string_view name, std::string_view value) {
  // A zero type byte, then one length around the whole name and value pair: ("x", "1") gives 00 04
  // 01 78 01 31.
  return std::string(1, '\0') + lstr(lstr(name) + lstr(value));
}

// The three switches decide what is captured and how an OK is read, so they are set before the
// first byte is fed.
ReplyObserver fresh(bool textRows, bool metadata, bool trackCap) {
  ReplyObserver o;
  o.textRows = textRows;
  o.metadata = metadata;
  o.trackCap = trackCap;
  return o;
}

// Compares the parsing position (pending, continuation, columnsLeft, header, afterColumns) as well
// as the results. A split that yields the right sets but leaves the observer expecting the wrong
// packet next is therefore caught too.
void expectSameState(const ReplyObserver& want, const ReplyObserver& got, const std::string& why) {
  SCOPED_TRACE(why);
  EXPECT_EQ(want.serverStatus, got.serverStatus);
  EXPECT_EQ(want.hasStatus, got.hasStatus);
  EXPECT_EQ(want.inRows, got.inRows);
  EXPECT_EQ(want.rawRows, got.rawRows);
  EXPECT_EQ(want.continuation, got.continuation);
  EXPECT_EQ(want.warningCount, got.warningCount);
  EXPECT_EQ(want.previous, got.previous);
  EXPECT_EQ(want.pending, got.pending);
  EXPECT_EQ(want.sets, got.sets);
  EXPECT_EQ(want.columnsLeft, got.columnsLeft);
  EXPECT_EQ(want.header, got.header);
  EXPECT_EQ(want.afterColumns, got.afterColumns);
}

// --- Framing at every split position ---------------------------------------

struct Reply {
  std::string name;
  bool textRows, metadata, trackCap;
  std::string bytes;
  // A plain function pointer, so the lambdas stored here cannot capture anything. An ASSERT inside
  // one leaves only that lambda, not the test that called it.
  void (*check)(const ReplyObserver&);
};

std::vector<Reply> replies() {
  const uint16_t kMore = mysql::kServerMoreResultsExists;
  const uint16_t kChanged = mysql::kServerSessionStateChanged;
  std::vector<Reply> r;
  // The info switch is on, yet an empty info text produces no "info:" line.
  r.push_back({"insert ok, no info", false, false, false, packet(ok(3, 0x0002, 0)),
               [](const ReplyObserver& o) {
                 ASSERT_EQ(o.sets.size(), 1u);
                 EXPECT_TRUE(o.sets[0].okPacket);
                 EXPECT_EQ(o.sets[0].affected, 3u);
                 EXPECT_EQ(o.sets[0].info, "");
                 EXPECT_FALSE(o.header);
                 std::string out;
                 o.sets[0].printFooter(out, {.info = true, .track = true}, 0, false);
                 EXPECT_EQ(out, "affected rows: 3\n");
               }});
  // Without trackCap the info has no length prefix and is the rest of the packet. The two leading
  // spaces in the payload are absent from the expected text.
  r.push_back({"ok with info, no tracking", false, false, false,
               packet(ok(2, 0x0002, 1, "  Records: 2  Duplicates: 0  Warnings: 1")),
               [](const ReplyObserver& o) {
                 ASSERT_EQ(o.sets.size(), 1u);
                 EXPECT_EQ(o.sets[0].info, "Records: 2  Duplicates: 0  Warnings: 1");
                 EXPECT_EQ(o.warningCount, 1);
               }});
  // With trackCap the info is length-prefixed, and the kChanged bit says that a block of trackers
  // follows it. Both conditions are needed to find "autocommit" after "changed".
  r.push_back({"ok with info and trackers", false, false, true,
               packet(ok(0, 0x0002 | kChanged, 0,
                         lstr("changed") + lstr(systemVariableTracker("autocommit", "OFF")))),
               [](const ReplyObserver& o) {
                 ASSERT_EQ(o.sets.size(), 1u);
                 EXPECT_EQ(o.sets[0].info, "changed");
                 EXPECT_EQ(o.serverStatus, 0x0002 | mysql::kServerSessionStateChanged);
                 std::string out;
                 o.sets[0].printFooter(out, {.info = false, .track = true}, 0, false);
                 EXPECT_EQ(
                     out, "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n\n");
                 // previous holds the trackers of the latest OK, which later result sets then take
                 // over.
                 EXPECT_EQ(o.previous, o.sets[0].trackers);
               }});
  // An error still adds a set, one that is neither an OK nor has columns. An ERR packet carries no
  // status, so hasStatus stays false.
  r.push_back({"error", true, true, true, packet(err(1146, "Table 'test.t' doesn't exist")),
               [](const ReplyObserver& o) {
                 ASSERT_EQ(o.sets.size(), 1u);
                 EXPECT_FALSE(o.sets[0].okPacket);
                 EXPECT_FALSE(o.sets[0].hasColumns);
                 EXPECT_FALSE(o.hasStatus);
                 EXPECT_FALSE(o.header);
               }});
  r.push_back(
      {"result set with metadata", true, true, false,
       resultSet({columnDef("t1", "a", 3, 0), columnDef("t1", "b", 253, 1, 8, 30)},
                 {{"1", std::nullopt}, {"22", ""}}, 0x0022),
       [](const ReplyObserver& o) {
         ASSERT_EQ(o.sets.size(), 1u);
         EXPECT_TRUE(o.sets[0].hasColumns);
         ASSERT_EQ(o.sets[0].columns.size(), 2u);
         // The fields after the names are charset, type, flags, decimals and length, an order that
         // differs from the wire, where the length comes right after the charset.
         ColumnDefinition b{{"def", "test", "t1", "org_t1", "b", "org_b"}, 8, 253, 1, 0, 30};
         EXPECT_EQ(o.sets[0].columns[1], b);
         EXPECT_EQ(o.rawRows.size(), 2u);
         EXPECT_FALSE(o.inRows);
         // The closing EOF decides: the one after the definitions carried 0x0002.
         EXPECT_EQ(o.serverStatus, 0x0022);
       }});
  // 0x000A includes the more-results bit 0x0008, so after each result set the observer goes back
  // to expecting a new header. The final OK lacks that bit and ends the reply.
  r.push_back({"two result sets and a final ok", true, false, true,
               packet(ok(0, 0x0002 | kMore | kChanged, 0,
                         lstr("") + lstr(systemVariableTracker("x", "1")))) +
                   resultSet({columnDef("", "a", 8, 0)}, {{"1"}}, 0x000A) +
                   resultSet({columnDef("", "b", 8, 0)}, {{"2"}, {"3"}}, 0x000A) +
                   packet(ok(0, 0x0002, 0, lstr(""))),
               [](const ReplyObserver& o) {
                 ASSERT_EQ(o.sets.size(), 4u);  // the leading OK, two sets, the final OK
                 EXPECT_TRUE(o.sets[1].hasColumns);
                 EXPECT_TRUE(o.sets[2].hasColumns);
                 EXPECT_TRUE(o.sets[3].okPacket);
                 // Result sets carry the trackers of the last OK seen before them.
                 TrackerValues x;
                 x.set(kTrackSystemVariables, {"x", "1"});
                 EXPECT_EQ(o.sets[1].trackers, x);
                 EXPECT_EQ(o.sets[2].trackers, x);
                 // The last OK does not have the changed bit, so it carries no trackers and does
                 // not inherit x either.
                 EXPECT_TRUE(o.sets[3].trackers.empty());
                 EXPECT_EQ(o.rawRows.size(), 3u);
                 EXPECT_FALSE(o.header);
               }});
  // LOAD DATA LOCAL INFILE: the server's file request is no result; the OK
  // after the file is the statement's result, and in a multi-statement text
  // the next result follows as usual.
  r.push_back({"local infile request, then ok with info", true, false, false,
               packet("\xFB/tmp/case-files-1/0-data.txt") +
                   packet(ok(3, 0x0002, 0, "Records: 3  Deleted: 0  Skipped: 0  Warnings: 0"), 5),
               [](const ReplyObserver& o) {
                 // 0xFB as the first byte of a reply is the file request, whereas inside a row it
                 // is NULL. Counting the request as a result would give two sets here.
                 ASSERT_EQ(o.sets.size(), 1u);
                 EXPECT_TRUE(o.sets[0].okPacket);
                 EXPECT_FALSE(o.sets[0].hasColumns);
                 EXPECT_FALSE(o.header);
                 std::string out;
                 o.sets[0].printFooter(out, {.info = true, .track = false}, 0, false);
                 EXPECT_EQ(out,
                           "affected rows: 3\n"
                           "info: Records: 3  Deleted: 0  Skipped: 0  Warnings: 0\n");
               }});
  // The literal is split after the escape because 'd' and 'a' are hex digits and would be read as
  // part of it.
  r.push_back({"local infile in a multi-statement text, then a result set", true, false, true,
               packet("\xFB"
                      "data.txt") +
                   packet(ok(2, 0x0002 | kMore, 1, lstr("Records: 2  Deleted: 0")), 4) +
                   resultSet({columnDef("t", "a", 3, 0)}, {{"1"}, {"2"}}, 0x0002),
               [](const ReplyObserver& o) {
                 ASSERT_EQ(o.sets.size(), 2u);
                 EXPECT_TRUE(o.sets[0].okPacket);
                 EXPECT_EQ(o.sets[0].affected, 2u);
                 EXPECT_EQ(o.sets[0].info, "Records: 2  Deleted: 0");
                 EXPECT_TRUE(o.sets[1].hasColumns);
                 EXPECT_EQ(o.rawRows.size(), 2u);
                 // The OK reported one warning; the result set's EOF reports none and overwrites
                 // the count.
                 EXPECT_EQ(o.warningCount, 0);
                 EXPECT_FALSE(o.header);
               }});
  return r;
}

// The reply fed in one piece is checked in detail and then serves as the reference for the others.
// Comparing against it alone would not notice an error common to all ways of feeding.
TEST(ReplyObserverFraming, EverySplitPositionGivesTheSameState) {
  for (const Reply& r : replies()) {
    SCOPED_TRACE(r.name);
    ReplyObserver whole = fresh(r.textRows, r.metadata, r.trackCap);
    whole.feed(r.bytes);
    r.check(whole);
    EXPECT_TRUE(whole.pending.empty());

    // Both ends are included, so one feed() is empty at i = 0 and the other at the full size; an
    // empty feed must change nothing.
    for (size_t i = 0; i <= r.bytes.size(); ++i) {
      ReplyObserver split = fresh(r.textRows, r.metadata, r.trackCap);
      split.feed(std::string_view(r.bytes).substr(0, i));
      split.feed(std::string_view(r.bytes).substr(i));
      expectSameState(whole, split, "split at " + std::to_string(i));
      // Ends the test at the first bad split, since neighbouring positions would mostly repeat the
      // same failure. It also fires when check() above failed.
      if (::testing::Test::HasFailure()) return;
    }
    ReplyObserver bytewise = fresh(r.textRows, r.metadata, r.trackCap);
    // The view covers one loop variable that is gone after the call, so the observer has to copy
    // the bytes it still needs.
    for (char c : r.bytes) bytewise.feed(std::string_view(&c, 1));
    expectSameState(whole, bytewise, "byte by byte");
  }
}

TEST(ReplyObserverFraming, IncompletePacketWaitsInPending) {
  // A four-byte header and a seven-byte payload make 11 bytes. The first ten wait in pending,
  // header included, and the last one completes the packet.
  std::string bytes = packet(ok(1, 2, 0));
  ReplyObserver o;
  o.feed(std::string_view(bytes).substr(0, bytes.size() - 1));
  EXPECT_TRUE(o.sets.empty());
  EXPECT_EQ(o.pending, bytes.substr(0, bytes.size() - 1));
  o.feed(std::string_view(bytes).substr(bytes.size() - 1));
  EXPECT_EQ(o.sets.size(), 1u);
  EXPECT_TRUE(o.pending.empty());
}

// Rows as large as one physical packet, and larger, are reassembled into one.
TEST(ReplyObserverFraming, HugeRowsAreReassembledAtAnyBoundary) {
  struct Case {
    std::string name;
    size_t payloadSize;
  };
  for (const Case& c : {Case{"16 MiB - 1 plus an empty packet", 0xFFFFFF},
                        Case{"0xFFFFFF + 10 bytes in two packets", 0xFFFFFF + 10}}) {
    SCOPED_TRACE(c.name);
    // Taken from the payload size, not the value's, which works because both need the same prefix
    // width. For 0xFFFFFF the prefix is 4 and the value 0xFFFFFB bytes; for 0xFFFFFF + 10 it is 9
    // and the value 0x1000000 bytes, the smallest size that needs the nine-byte form. The ASSERT
    // below confirms it.
    size_t prefix = lenenc(c.payloadSize).size();  // the value's own length prefix
    std::string value(c.payloadSize - prefix, 'x');
    // Distinct end bytes show whether a header was left in the value or a byte lost at either
    // edge.
    value.front() = 'a';
    value.back() = 'z';
    std::string rowPayload = lstr(value);
    ASSERT_EQ(rowPayload.size(), c.payloadSize);
    std::string head = packet(lenenc(1)) + packet(columnDef("", "v", 251, 0)) + packet(eof(0, 2));
    std::string rows = packet(rowPayload, 3);
    ASSERT_EQ(rows.size(), c.payloadSize + 8);  // two physical headers
    std::string bytes = head + rows + packet(eof(0, 2));

    size_t first = head.size();
    size_t second = first + 4 + 0xFFFFFF;  // header of the second physical packet
    // The positions lie around and inside both physical headers, where the observer changes
    // between reading a length and reading payload. In the first case the second packet is empty,
    // so second + 4 is already the end of the row.
    for (size_t split : {size_t{0}, first - 1, first, first + 2, first + 4, first + 5, second - 1,
                         second, second + 3, second + 4, bytes.size() - 1, bytes.size()}) {
      SCOPED_TRACE("split at " + std::to_string(split));
      ReplyObserver o = fresh(true, false, false);
      o.feed(std::string_view(bytes).substr(0, split));
      o.feed(std::string_view(bytes).substr(split));
      ASSERT_EQ(o.rawRows.size(), 1u);
      EXPECT_EQ(o.rawRows.front().size(), c.payloadSize);
      EXPECT_FALSE(o.continuation.has_value());
      EXPECT_TRUE(o.pending.empty());
      EXPECT_FALSE(o.inRows);
      Row dest(1);
      ASSERT_TRUE(o.readTextRow(dest));
      ASSERT_TRUE(dest[0].has_value());
      EXPECT_EQ(dest[0]->size(), value.size());
      EXPECT_EQ(dest[0]->front(), 'a');
      EXPECT_EQ(dest[0]->back(), 'z');
    }
  }
}

// --- Classification of odd packets -----------------------------------------

TEST(ReplyObserverPackets, MalformedPacketsLeaveFieldsUnchanged) {
  // An observer in the middle of a result set: rows expected.
  auto inRows = [] {
    ReplyObserver o = fresh(true, true, true);
    o.feed(packet(lenenc(1)) + packet(columnDef("t", "a", 3, 0)) + packet(eof(0, 2)));
    // Set after the feed, because the EOF in it writes status and warnings itself. The packets
    // tested below do not carry these values, so a field that was touched shows up.
    o.serverStatus = 0x1234;
    o.warningCount = 7;
    o.hasStatus = true;
    return o;
  };

  {  // A short EOF only ends the rows.
    ReplyObserver o = inRows();
    // The observer's packet() takes one payload without a header. Two bytes are too few for the
    // warnings and status of an EOF.
    o.packet("\xFE\x01");
    EXPECT_FALSE(o.inRows);
    EXPECT_EQ(o.serverStatus, 0x1234);
    EXPECT_EQ(o.warningCount, 7);
    EXPECT_FALSE(o.header);
  }
  {  // An ERR packet among rows is not captured as a row.
    ReplyObserver o = inRows();
    o.packet(err(1317, "interrupted"));
    EXPECT_TRUE(o.rawRows.empty());
    EXPECT_TRUE(o.inRows);
  }
  {  // A truncated OK: the affected count is read, status and warnings are not.
    ReplyObserver o;
    o.serverStatus = 0x1234;
    // The explicit length is needed because the literal starts with a zero byte. It holds the OK
    // marker, affected = 5, insert id 0 and one of the two status bytes.
    o.packet(std::string("\x00\x05\x00\x02", 4));
    ASSERT_EQ(o.sets.size(), 1u);
    EXPECT_EQ(o.sets[0].affected, 5u);
    EXPECT_FALSE(o.sets[0].okPacket);
    EXPECT_FALSE(o.hasStatus);
    EXPECT_EQ(o.serverStatus, 0x1234);
  }
  {  // An OK whose affected count is a truncated 8-byte form.
    ReplyObserver o;
    // 0xFE promises eight bytes and two follow, so the count stays at zero.
    o.packet(std::string("\x00\xFE\x01\x02", 4));
    ASSERT_EQ(o.sets.size(), 1u);
    EXPECT_EQ(o.sets[0].affected, 0u);
    EXPECT_FALSE(o.sets[0].okPacket);
  }
  {  // Trackers announced but unreadable: info kept, trackers empty.
    ReplyObserver o = fresh(false, false, true);
    // An old value is planted so that the last check shows it being cleared, not merely never set.
    // The tail's 0xFD announces a three-byte length with one byte left.
    o.previous.set(kTrackSchema, {"old"});
    o.packet(ok(1, mysql::kServerSessionStateChanged, 0, lstr("i") + "\xFD\x01"));
    ASSERT_EQ(o.sets.size(), 1u);
    EXPECT_EQ(o.sets[0].info, "i");
    EXPECT_TRUE(o.previous.empty());
  }
  {  // An unreadable column count (a truncated 2-byte form) starts no columns.
    ReplyObserver o;
    o.packet("\xFC\x01");
    ASSERT_EQ(o.sets.size(), 1u);
    EXPECT_FALSE(o.sets[0].hasColumns);
    EXPECT_EQ(o.columnsLeft, 0u);
  }
  {  // Column definitions with broken names or short fixed fields are dropped
     // but still counted, so the EOF that follows starts the rows.
    ReplyObserver o = fresh(true, true, false);
    o.packet(lenenc(3));
    // The second name claims 16 bytes and five follow. The next definition has all six names but a
    // single byte of its fixed fields.
    o.packet(lstr("def") + "\x10" + "short");
    o.packet(lstr("def") + lstr("s") + lstr("t") + lstr("t") + lstr("c") + lstr("c") + "\x0c\x08");
    o.packet(columnDef("t", "ok", 3, 0));
    EXPECT_EQ(o.columnsLeft, 0u);
    EXPECT_TRUE(o.afterColumns);
    ASSERT_EQ(o.sets[0].columns.size(), 1u);
    EXPECT_EQ(o.sets[0].columns[0].names[4], "ok");
    o.packet(eof(0, 2));
    EXPECT_TRUE(o.inRows);
  }
  {  // Empty packets and anything after the reply are ignored.
    ReplyObserver o;
    // The OK has no more-results bit, so the reply is over. If a header were still expected, the
    // 'g' of "garbage" would pass for a column count and add a second set.
    o.feed(packet(ok(1, 2, 0)) + packet("") + packet("garbage"));
    ASSERT_EQ(o.sets.size(), 1u);
    EXPECT_TRUE(o.rawRows.empty());
  }
}

TEST(ReplyObserverPackets, RowsAndMetadataAreCapturedOnlyWhenAsked) {
  std::string bytes = resultSet({columnDef("t", "a", 3, 0)}, {{"1"}}, 2);
  ReplyObserver o = fresh(false, false, false);
  // With the switches off, the packets are still classified: hasColumns is set although no
  // definition is stored.
  o.feed(bytes);
  EXPECT_TRUE(o.rawRows.empty());
  ASSERT_EQ(o.sets.size(), 1u);
  EXPECT_TRUE(o.sets[0].columns.empty());
  EXPECT_TRUE(o.sets[0].hasColumns);
}

// --- Trackers -----------------------------------------------------------------

TEST(ReplyObserverValues, DecodeTrackers) {
  // Type 0 appears twice and its values are joined in one list. In the second entry the pair a, b
  // is kept, while the trailing piece, which claims nine bytes and has one, is dropped without
  // stopping the decoding.
  std::string bytes = systemVariableTracker("autocommit", "OFF") + std::string(1, '\1') +
                      lstr(lstr("test")) +                       // schema
                      std::string(1, '\2') + lstr(lstr("1")) +   // state change: raw data
                      std::string(1, '\5') + lstr("T_______") +  // transaction state
                      std::string(1, '\0') + lstr(lstr("a") + lstr("b") + "\x09x") +
                      std::string(1, '\3') + "\x09";  // unreadable: decoding stops
  TrackerValues t = decodeTrackers(bytes);
  TrackerValues want;
  want.set(0, {"autocommit", "OFF", "a", "b"});
  want.set(1, {"test"});
  // State change keeps its inner length byte, which is why the printed block contains \x01 before
  // the 1.
  want.set(2, {lstr("1")});
  want.set(5, {"T_______"});
  EXPECT_EQ(t, want);

  t.set(9, {"never printed"});
  std::string out;
  t.print(out);
  // Blocks come in order of type number, each closed by an empty line, and type 9, which has no
  // name to print, is left out.
  EXPECT_EQ(out,
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n-- a\n-- b\n\n"
            "-- Tracker : SESSION_TRACK_SCHEMA\n-- test\n\n"
            "-- Tracker : SESSION_TRACK_STATE_CHANGE\n-- \x01"
            "1\n\n"
            "-- Tracker : SESSION_TRACK_TRANSACTION_STATE\n-- T_______\n\n");
}

// --- Text rows ------------------------------------------------------------

TEST(ReplyObserverRows, ReadTextRow) {
  ReplyObserver o;
  o.rawRows.push_back(row({std::nullopt, "", "abc"}));
  o.rawRows.push_back(row({"only"}));
  o.rawRows.push_back(row({"a", "b", "c", "d"}));
  o.rawRows.push_back(
      "\x05"
      "ab");

  // Old values in all three places show that NULL and the empty string really overwrite the
  // destination.
  Row dest(3, std::string("stale"));
  ASSERT_TRUE(o.readTextRow(dest));
  EXPECT_EQ(dest, (Row{std::nullopt, "", "abc"}));

  // A failed read consumes its row too: each call below meets the next one, until none is left.
  base::Status fewer = o.readTextRow(dest);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().text(), "invalid MySQL text row");
  base::Status more = o.readTextRow(dest);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "unexpected fields in MySQL text row");
  // One field wanted and one present, so only the broken length, five bytes claimed and two there,
  // can cause the error.
  Row one(1);
  base::Status bad = o.readTextRow(one);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid MySQL text row");
  base::Status none = o.readTextRow(dest);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "missing MySQL text row");
}

TEST(ReplyObserverRows, ViewsAndReusedValuesReadTheSameRow) {
  ReplyObserver o;
  o.rawRows.push_back(row({std::nullopt, "", "abc"}));
  o.rawRows.push_back(row({"a longer value than any short string buffer", std::nullopt, "x"}));
  o.rawRows.push_back(row({"only"}));

  std::vector<std::optional<std::string_view>> views(3);
  ASSERT_TRUE(o.readTextRow(views));
  EXPECT_EQ(views, (std::vector<std::optional<std::string_view>>{std::nullopt, "", "abc"}));

  // A destination reused for the next row takes the new values in place.
  Row dest{std::string("stale value, long enough to live on the heap"), std::nullopt, "y"};
  // The new value has 43 characters and the old one 44, so it fits the existing allocation and the
  // data pointer must stay the same. A longer value could force a new buffer and prove nothing.
  const char* reused = dest[0]->data();
  ASSERT_TRUE(o.readTextRow(dest));
  EXPECT_EQ(dest, (Row{"a longer value than any short string buffer", std::nullopt, "x"}));
  EXPECT_EQ(dest[0]->data(), reused);

  base::Status fewer = o.readTextRow(views);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().text(), "invalid MySQL text row");
  EXPECT_TRUE(o.rawRows.empty());
}

// Rows are captured into one buffer while the renderer consumes them; rows
// still unread survive the buffer's compaction in order and intact.
TEST(ReplyObserverRows, RawRowsKeepOrderWhileConsumedAndRefilled) {
  RawRows rows;
  std::deque<std::string> model;
  size_t next = 0;
  // Lengths run from 100 to 136 and letters through the alphabet. The combination repeats only
  // after 37 * 26 = 962 rows, so a lost or swapped row does not go unnoticed.
  auto payload = [](size_t i) {
    return std::string(100 + i % 37, static_cast<char>('a' + i % 26));
  };
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < 3; ++i) {
      rows.push_back(payload(next));
      model.push_back(payload(next++));
    }
    // Consume fewer than were added most of the time, all of them sometimes.
    size_t take = round % 50 == 0 ? model.size() : 2;
    for (size_t i = 0; i < take && !model.empty(); ++i) {
      ASSERT_EQ(rows.front(), model.front());
      rows.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(rows.size(), model.size());
  }
  // Round 1950 was the last to drain, so 49 rows remain. bytes() must count their payloads alone,
  // without consumed rows or any bookkeeping.
  size_t held = 0;
  for (const std::string& m : model) held += m.size();
  EXPECT_EQ(rows.bytes(), held);
  // Equality is about the unread rows: this copy was filled in one go and never consumed from, yet
  // has to compare equal.
  RawRows same;
  for (const std::string& m : model) same.push_back(m);
  EXPECT_EQ(rows, same);
  same.pop_front();
  EXPECT_FALSE(rows == same);
}

// --- Printing ---------------------------------------------------------------

TEST(ReplyObserverPrinting, MetadataTable) {
  ReplySet s;
  s.columns.push_back({{"def", "db", "alias", "t1", "c_alias", "c"}, 63, 7, 129, 0, 19});
  s.columns.push_back({{"def", "db", "", "", "n", ""}, 63, 3, 0, 0, 11});
  s.columns.push_back({{"def", "", "", "", "s", ""}, 8, 253, 0, 31, 3});
  std::vector<uint64_t> maxLengths = {19, 2};  // the third column has none
  std::string out;
  // Replaces the first "alias" of a line. The heading contains "Table_alias" and stays unchanged
  // in the expected text, so it does not pass through the rewrite.
  s.printMetadata(out, maxLengths, [](std::string_view line) {
    std::string r(line);
    if (auto p = r.find("alias"); p != std::string::npos) r.replace(p, 5, "ALIAS");
    return r;
  });
  // Originals are printed before aliases. Is_null is N for flags 129 because its lowest bit means
  // NOT NULL, and the numeric type 3 gains the bit 0x8000, printed as 32768. A column without a
  // maximum length gets 0.
  EXPECT_EQ(out,
            "Catalog\tDatabase\tTable\tTable_alias\tColumn\tColumn_alias\tType\tLength\tMax "
            "length\tIs_null\tFlags\tDecimals\tCharsetnr\n"
            "def\tdb\tt1\tALIAS\tc\tc_alias\t7\t19\t19\tN\t129\t0\t63\n"
            "def\tdb\t\t\t\tn\t3\t11\t2\tY\t32768\t0\t63\n"
            "def\t\t\t\t\ts\t253\t3\t0\tY\t0\t31\t8\n");
}

TEST(ReplyObserverPrinting, InfoFooterAndRemainingOk) {
  ReplySet a;
  a.okPacket = true;
  a.affected = 18446744073709551615ull;
  // Fifteen characters and two zero bytes; the length argument keeps the zeros, which the printed
  // line must not show.
  a.info = std::string("Rows matched: 1\0\0", 17);
  a.trackers.set(kTrackSchema, {"db2"});
  ReplySet rs;
  rs.hasColumns = true;
  rs.affected = 99;
  ReplySet b;
  b.okPacket = true;
  b.affected = 0;

  std::string out;
  // The count printed is the 4 passed in, not the set's own.
  a.printInfo(out, 4, true);
  EXPECT_EQ(out, "affected rows: 4\ninfo: Rows matched: 1\n");

  out.clear();
  a.printFooter(out, {.info = false, .track = false}, 0, false);
  EXPECT_EQ(out, "");

  ReplyObserver o;
  o.sets = {a, rs, b};
  out.clear();
  // Prints the OK sets from the given index on. The set with columns is skipped although its
  // affected is 99; starting at 1 also leaves out the first OK.
  o.printRemainingOK(out, {.info = true, .track = true}, 0);
  EXPECT_EQ(out,
            "affected rows: 18446744073709551615\ninfo: Rows matched: 1\n"
            "-- Tracker : SESSION_TRACK_SCHEMA\n-- db2\n\n"
            "affected rows: 0\n");
  out.clear();
  o.printRemainingOK(out, {.info = true, .track = false}, 1);
  EXPECT_EQ(out, "affected rows: 0\n");
}

}  // namespace
}  // namespace vantrel::casescript
