// What the client decodes from the reply to a query besides row values:
// column definitions, OK packets with their info text and session-state
// trackers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vantrel::mysql {

// Column definition flag: the column is NOT NULL.
inline constexpr uint16_t kNotNullFlag = 0x0001;
// The flag clients add to numeric columns (NUM_FLAG); servers do not send it.
inline constexpr uint16_t kNumFlag = 0x8000;

// MySQL column types that clients treat as numbers (and right-align):
// DECIMAL, TINY, SHORT, LONG, FLOAT, DOUBLE, NULL, LONGLONG, INT24, YEAR,
// NEWDECIMAL.
inline bool numericType(int columnType) {
  return (columnType >= 0 && columnType <= 6) || columnType == 8 || columnType == 9 ||
         columnType == 13 || columnType == 246;
}

// One column definition (ColumnDefinition41).
struct ColumnInfo {
  std::string catalog, schema, table, orgTable, name, orgName;
  uint16_t charset = 0;
  uint32_t length = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint8_t decimals = 0;
  // MariaDB's extended type information (data type name, e.g. "point", and
  // format name, e.g. "json"); sent only to clients that negotiate
  // MARIADB_CLIENT_EXTENDED_METADATA, so empty unless the settings ask for it
  // (ConnectionSettings::extendedMetadata).
  std::string extendedTypeName, extendedFormat;

  bool operator==(const ColumnInfo&) const = default;
};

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
// Callers carry the values of one OK packet over to later results, so copies
// are frequent: they share one immutable map, and a change copies it first.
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

  bool operator==(const TrackerValues& o) const;

 private:
  Map& mutableMap();
  std::shared_ptr<Map> map_;
};

// Decodes the session-state information of an OK packet. Stops quietly at the
// first entry that cannot be read.
TrackerValues decodeTrackers(std::string_view bytes);

// An OK packet: the end of a result without rows.
struct OkPacket {
  uint64_t affectedRows = 0;
  uint64_t insertId = 0;
  uint16_t status = 0;
  uint16_t warnings = 0;
  // The human-readable text as sent (MariaDB may end it with zero bytes).
  // Without session tracking it is the rest of the packet, leading spaces
  // removed; with it, a length-encoded string.
  std::string info;
  // The session-state changes it reports; empty unless session tracking was
  // negotiated and the packet says the state changed.
  TrackerValues trackers;
};

// Decodes an OK packet payload (first byte 0x00). `sessionTrack`: the
// connection negotiated CLIENT_SESSION_TRACK, which changes the layout after
// the warning count. Nullopt when the status flags or the warning count are
// missing; the info text and trackers are read as far as they go.
std::optional<OkPacket> decodeOk(std::string_view payload, bool sessionTrack);

// What a caller may learn of a whole reply besides its cursor, filled in by
// the client while it reads the reply (including what it reads to drop the
// rest of a failed reply, which the query's error does not show). One record
// may follow several queries; each adds to it.
struct ReplyRecord {
  std::vector<OkPacket> okPackets;     // every OK packet, in order
  std::optional<uint16_t> lastStatus;  // status of the last OK or EOF packet
  bool readFailed = false;             // a read of the stream failed

  // Whether the last status reported SERVER_STATUS_NO_BACKSLASH_ESCAPES
  // (backslashes in string literals are ordinary characters); nullopt when
  // no status was read.
  std::optional<bool> noBackslashEscapes() const;
};

}  // namespace vantrel::mysql
