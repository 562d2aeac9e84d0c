// Reply observer: an independent parser of the bytes a server sends back for
// one text-protocol statement.
//
// The MySQL client reads the reply to a COM_QUERY through a tracked socket,
// which hands a copy of every byte it reads to the statement's observer. The
// observer frames the packets itself (any chunk boundaries, payloads split
// over several 0xFFFFFF-byte packets) and follows the reply through its
// results, recording what the expected-result layout needs and the client does
// not expose: affected rows, info text, session-state tracker values, column
// definitions, server status flags, the warning count and the raw row packets
// of text result sets. Row values printed from those raw packets are exactly
// the bytes the server sent.
//
// The observer never fails while it is fed: a malformed or truncated packet
// leaves every field it cannot read at its previous value. Only `readTextRow`
// reports errors. Only an incomplete packet is buffered (`pending`) and only a
// split packet is reassembled (`continuation`); everything else is parsed in
// place as it arrives. Captured rows share one growing buffer (no allocation
// per row), and their values are handed out into reused strings or as views.
// Result sets are followed in their EOF-packet framing (the client never asks
// for CLIENT_DEPRECATE_EOF). A LOCAL INFILE request where a result would
// begin is passed over: the client's file goes the other way, unseen, and the
// server's OK or ERR packet after it is the statement's result.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vantrel::casescript {

// Session-state tracker types as the server numbers them.
inline constexpr uint8_t kTrackSystemVariables = 0;
inline constexpr uint8_t kTrackSchema = 1;
inline constexpr uint8_t kTrackStateChange = 2;
inline constexpr uint8_t kTrackGtids = 3;
inline constexpr uint8_t kTrackTransactionCharacteristics = 4;
inline constexpr uint8_t kTrackTransactionState = 5;

// Tracker values of one OK packet: per tracker type, its values in wire
// order. System variables appear as alternating name and value entries.
//
// Every result of a reply carries the tracker values of the last OK packet
// seen, so copies are frequent: they share one immutable map, and a change
// copies it first. A hostile reply of many results after one large tracker
// block therefore costs memory in proportion to its size, not to the product.
class TrackerValues {
 public:
  using Map = std::unordered_map<uint8_t, std::vector<std::string>>;

  bool empty() const { return !map_ || map_->empty(); }
  // The values of one type (empty when there are none).
  const std::vector<std::string>& values(uint8_t type) const;
  // Appends one value to a type's list.
  void append(uint8_t type, std::string value);
  // Replaces a type's list.
  void set(uint8_t type, std::vector<std::string> values);

  // Writes the tracker lines for types 0 to 5 (in that order) that hold
  // values: a "-- Tracker : SESSION_TRACK_<NAME>" heading, one "-- <value>"
  // line per value and an empty line. Other types are never printed.
  void print(std::string& out) const;

  bool operator==(const TrackerValues& o) const;

 private:
  Map& mutableMap();
  std::shared_ptr<Map> map_;
};

// Column definition flag: the column is NOT NULL.
inline constexpr int kNotNullFlag = 0x0001;

// MySQL column types shown as numbers (the client's NUM_FLAG) and
// right-aligned by the table layout: DECIMAL, TINY, SHORT, LONG, FLOAT,
// DOUBLE, NULL, LONGLONG, INT24, YEAR, NEWDECIMAL.
inline bool numericType(int columnType) {
  return (columnType >= 0 && columnType <= 6) || columnType == 8 || columnType == 9 ||
         columnType == 13 || columnType == 246;
}

// One column definition (ColumnDefinition41).
struct ColumnDefinition {
  // Wire order: catalog, schema, table, org_table, name, org_name.
  std::array<std::string, 6> names;
  int charset = 0;
  int columnType = 0;
  int flags = 0;
  int decimals = 0;
  uint32_t length = 0;

  bool operator==(const ColumnDefinition&) const = default;
};

// Rewrites one output text as the statement's result format says (regular
// expression substitutions, rounding, replacements); identity when unset.
using TextRewrite = std::function<std::string(std::string_view)>;

// The display switches that decide which lines follow a result.
struct FooterSwitches {
  bool info = false;   // "affected rows" and "info" lines
  bool track = false;  // session-state tracker lines
};

// One result of a reply: an OK packet, an ERR packet or a result set.
struct ReplySet {
  bool okPacket = false;                  // an OK packet whose status and warnings were read
  bool hasColumns = false;                // a result set with at least one column
  TrackerValues trackers;                 // tracker values that belong to this result
  std::vector<ColumnDefinition> columns;  // only recorded when metadata is asked for
  uint64_t affected = 0;
  std::string info;

  // Writes the metadata table: the heading line, then one line per recorded
  // column passed through `rewrite`. `maxLengths` holds, per column, the
  // greatest byte length of its non-NULL values (missing entries count as 0).
  void printMetadata(std::string& out, std::span<const uint64_t> maxLengths,
                     const TextRewrite& rewrite) const;
  // Writes "affected rows: N" (the override count when `useOverride`, else
  // `affected`) and, when there is info text, the "info: ..." line without
  // its trailing zero bytes.
  void printInfo(std::string& out, uint64_t overrideCount, bool useOverride) const;
  // printInfo when the info switch is on, then the tracker lines when the
  // track switch is on.
  void printFooter(std::string& out, FooterSwitches switches, uint64_t overrideCount,
                   bool useOverride) const;

  bool operator==(const ReplySet&) const = default;
};

// Decodes the session-state information of an OK packet. Stops quietly at the
// first entry that cannot be read.
TrackerValues decodeTrackers(std::string_view bytes);

// Captured row payloads, oldest first, kept back to back in one buffer so
// that capturing a row costs no allocation of its own. A payload handed out
// by front() stays valid until the next push_back or clear.
class RawRows {
 public:
  bool empty() const { return head_ == ends_.size(); }
  size_t size() const { return ends_.size() - head_; }
  // The oldest row not yet consumed; only when not empty.
  std::string_view front() const {
    size_t begin = startOf(head_);
    return std::string_view(data_.get() + begin, ends_[head_] - begin);
  }
  // Bytes held by the rows not yet consumed.
  size_t bytes() const { return empty() ? 0 : ends_.back() - startOf(head_); }

  void push_back(std::string_view payload) {
    if (head_ != 0) compact();
    if (capacity_ - used_ < payload.size()) grow(payload.size());
    copyBytes(data_.get() + used_, payload.data(), payload.size());
    used_ += payload.size();
    ends_.push_back(used_);
  }
  // Drops the oldest row; only when not empty.
  void pop_front() { ++head_; }
  void clear();

  // Same rows in the same order (consumed rows do not count).
  bool operator==(const RawRows& o) const;

 private:
  size_t startOf(size_t row) const { return row == 0 ? 0 : ends_[row - 1]; }
  // Forgets consumed rows when they are all gone, or when they hold most of
  // the buffer, so the buffer tracks what is still unread.
  void compact();
  // Makes room for `more` bytes after the used ones.
  void grow(size_t more);
  // Rows are mostly short: copying them with a few fixed-size moves saves
  // the call into the library's memcpy that a variable size costs.
  static void copyBytes(char* to, const char* from, size_t n) {
    if (n > 32) {
      std::memcpy(to, from, n);
    } else if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }

  std::unique_ptr<char[]> data_;  // payloads back to back
  size_t used_ = 0, capacity_ = 0;
  std::vector<size_t> ends_;  // end offset of each payload in data_
  size_t head_ = 0;           // index of the oldest row not yet consumed
};

// The observer of one statement's reply. See the file comment.
struct ReplyObserver {
  uint16_t serverStatus = 0;                // status of the last OK or EOF packet that carried one
  bool hasStatus = false;                   // serverStatus has been set at least once
  bool textRows = false;                    // capture raw row packets
  bool inRows = false;                      // between the columns EOF and the rows EOF
  RawRows rawRows;                          // captured row payloads, oldest first
  std::optional<std::string> continuation;  // parts of a packet split over several
  bool metadata = false;                    // record column definitions
  uint16_t warningCount = 0;                // of the last OK or EOF packet that carried one
  bool trackCap = false;                    // the connection negotiated CLIENT_SESSION_TRACK
  TrackerValues previous;                   // tracker values of the last OK packet seen
  std::string pending;                      // bytes of an incomplete packet
  std::vector<ReplySet> sets;               // one entry per result, in order
  uint64_t columnsLeft = 0;                 // column definition packets still expected
  bool header = true;                       // the next packet starts a new result
  bool afterColumns = false;                // the next EOF packet starts the rows

  // Takes the next chunk of reply bytes, in the order they were read. Never
  // fails.
  void feed(std::string_view bytes);
  // Classifies one complete packet payload. Called by feed only (public for
  // tests and fuzzing of the state machine).
  void packet(std::string_view payload);

  // Fills `destination` (already sized to the cursor's column count) from the
  // oldest captured row and drops that row. Errors: "missing MySQL text row"
  // (none captured), "invalid MySQL text row" (fewer fields than columns or a
  // bad length), "unexpected fields in MySQL text row" (more fields). Values
  // already in `destination` are overwritten in place, so a destination that
  // is reused row after row keeps its strings' memory.
  base::Status readTextRow(std::vector<std::optional<std::string>>& destination);
  // The same, with each value a view into the captured row, valid until the
  // next feed: no copy at all.
  base::Status readTextRow(std::vector<std::optional<std::string_view>>& destination);

  // Writes the footers of the OK-packet results from `first` to the end of
  // `sets`, each with its own affected count; other results are passed over.
  void printRemainingOK(std::string& out, FooterSwitches switches, size_t first) const;

 private:
  void frame(std::string_view payload);
  // The loops of feed for runs of rows; each returns where it stopped: at a
  // packet that is incomplete or that it leaves to `frame`.
  const char* skipRows(const char* at, const char* end);
  const char* captureRows(const char* at, const char* end);
  // True while packets are neither structure nor captured rows: only an EOF
  // packet, or the first part of a split packet, can change anything.
  bool passingOver() const {
    return !header && columnsLeft == 0 && !(textRows && inRows) && !continuation;
  }
  // True while whole packets are rows to capture.
  bool capturing() const {
    return textRows && inRows && !header && columnsLeft == 0 && !continuation;
  }
  void startResult(std::string_view payload);
  void readOk(ReplySet& set, std::string_view rest);
  void columnPacket(std::string_view payload);
  void eofPacket(std::string_view payload);
};

}  // namespace vantrel::casescript
