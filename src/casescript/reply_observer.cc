/*
 * Rebuilds MySQL server replies from raw protocol bytes, in whatever chunks they come. Bytes enter
 * through feed, which cuts them into packets; frame joins payloads split over several packets, and
 * packet advances a small state machine held in header, columnsLeft, afterColumns and inRows. This
 * fills a ReplySet per reply with its OK fields, column definitions and session trackers, which
 * the print methods write out as text. Text rows queue in rawRows until readTextRow takes them in
 * arrival order. Chunks must be fed in stream order, because state carries over between calls.
 */
#include "casescript/reply_observer.h"

#include <fmt/format.h>

#include <utility>

namespace vantrel::casescript {
namespace {

constexpr size_t kHeaderSize = 4;
// The largest value a 3-byte length can hold, 16777215. A payload of this size means that the next
// packet continues it.
constexpr size_t kContinuedLength = 0xFFFFFF;
// Above this, a drained `pending` gives its memory back instead of keeping a
// huge buffer for the rest of the statement.
constexpr size_t kKeepPendingCapacity = 1 << 20;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The lowest byte comes first: bytes 01 02 with width 2 give 0x0201, or 513. Callers must check
// that the bytes exist, as byteAt tests no bounds.
uint64_t littleEndian(std::string_view s, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{byteAt(s, at + i)} << (8 * i);
  return v;
}

uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(littleEndian(s, at, 2));
}

size_t payloadLength(std::string_view header) { return littleEndian(header, 0, 3); }

// The position is the tracker type, so the order here must follow the numeric type codes.
constexpr std::array<std::string_view, 6> kTrackerNames = {
    "SYSTEM_VARIABLES", "SCHEMA", "STATE_CHANGE", "GTIDS", "TRANSACTION_CHARACTERISTICS",
    "TRANSACTION_STATE"};

// Types whose values the client displays as numbers (NUM_FLAG): DECIMAL,
// TINY, SHORT, LONG, FLOAT, DOUBLE, NULL, LONGLONG, INT24, YEAR, NEWDECIMAL.
bool numericType(int t) { return (t >= 0 && t <= 6) || t == 8 || t == 9 || t == 13 || t == 246; }

constexpr int kNotNullFlag = 0x0001;
constexpr int kNumFlag = 0x8000;

}  // namespace

// Reads a length-encoded integer and moves the cursor past it. The single byte FA is 250 itself,
// while FC FB 00 gives 251. On failure the cursor stays where it was.
std::optional<uint64_t> number(std::string_view& cursor) {
  if (cursor.empty()) return std::nullopt;
  uint8_t first = byteAt(cursor, 0);
  if (first <= 0xFA) {
    cursor.remove_prefix(1);
    return first;
  }
  size_t width = 0;
  switch (first) {
    case 0xFC:
      width = 2;
      break;
    case 0xFD:
      width = 3;
      break;
    case 0xFE:
      width = 8;
      break;
    default:
      return std::nullopt;  // 0xFB (NULL) and 0xFF (error) carry no number
  }
  if (cursor.size() < 1 + width) return std::nullopt;
  uint64_t v = littleEndian(cursor, 1, width);
  cursor.remove_prefix(1 + width);
  return v;
}

// The result is a view into the caller's bytes. When the length exceeds what is left, the cursor
// has already passed the number and is not put back.
std::optional<std::string_view> lengthString(std::string_view& cursor) {
  std::optional<uint64_t> n = number(cursor);
  if (!n || *n > cursor.size()) return std::nullopt;
  std::string_view s = cursor.substr(0, *n);
  cursor.remove_prefix(*n);
  return s;
}

TrackerValues decodeTrackers(std::string_view bytes) {
  TrackerValues t;
  while (!bytes.empty()) {
    uint8_t type = byteAt(bytes, 0);
    bytes.remove_prefix(1);
    std::optional<std::string_view> data = lengthString(bytes);
    // A truncated entry ends the decoding, but the entries before it are kept.
    if (!data) break;
    if (type == kTrackSystemVariables || type == kTrackSchema) {
      // A run of length-encoded strings: name, value, name, value... for
      // system variables; the schema name for the schema tracker.
      std::string_view run = *data;
      while (std::optional<std::string_view> s = lengthString(run)) t.append(type, std::string(*s));
    } else {
      t.append(type, std::string(*data));
    }
  }
  return t;
}

// The reference points into the shared map or at a static empty list, so a later change to this
// object can invalidate it.
const std::vector<std::string>& TrackerValues::values(uint8_t type) const {
  static const std::vector<std::string> kNone;
  if (!map_) return kNone;
  auto it = map_->find(type);
  return it == map_->end() ? kNone : it->second;
}

TrackerValues::Map& TrackerValues::mutableMap() {
  // Copies share the map; the one that changes it takes its own copy first.
  if (!map_) {
    map_ = std::make_shared<Map>();
  } else if (map_.use_count() > 1) {
    map_ = std::make_shared<Map>(*map_);
  }
  return *map_;
}

void TrackerValues::append(uint8_t type, std::string value) {
  mutableMap()[type].push_back(std::move(value));
}

void TrackerValues::set(uint8_t type, std::vector<std::string> values) {
  mutableMap()[type] = std::move(values);
}

bool TrackerValues::operator==(const TrackerValues& o) const {
  // Copies that still share a map, or two objects without one, are equal without looking at the
  // contents.
  if (map_ == o.map_) return true;
  if (empty() || o.empty()) return empty() && o.empty();
  return *map_ == *o.map_;
}

void TrackerValues::print(std::string& out) const {
  // Prints in type order whatever the arrival order; types beyond the name table are left out.
  for (uint8_t type = 0; type < kTrackerNames.size(); ++type) {
    const std::vector<std::string>& list = values(type);
    if (list.empty()) continue;
    out += "-- Tracker : SESSION_TRACK_";
    out += kTrackerNames[type];
    out += '\n';
    for (const std::string& v : list) {
      out += "-- ";
      out += v;
      out += '\n';
    }
    out += '\n';
  }
}

void ReplySet::printMetadata(std::string& out, std::span<const uint64_t> maxLengths,
                             const TextRewrite& rewrite) const {
  out +=
      "Catalog\tDatabase\tTable\tTable_alias\tColumn\tColumn_alias\tType\tLength\tMax "
      "length\tIs_null\tFlags\tDecimals\tCharsetnr\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDefinition& c = columns[i];
    // Works on a copy, so the stored column keeps the flags the server sent.
    int flags = c.flags;
    if (numericType(c.columnType)) flags |= kNumFlag;
    // Columns beyond the end of maxLengths show 0.
    uint64_t maxLength = i < maxLengths.size() ? maxLengths[i] : 0;
    std::string line =
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", c.names[0], c.names[1],
                    c.names[3], c.names[2], c.names[5], c.names[4], c.columnType, c.length,
                    maxLength, (c.flags & kNotNullFlag) ? "N" : "Y", flags, c.decimals, c.charset);
    out += rewrite ? rewrite(line) : line;
    out += '\n';
  }
}

void ReplySet::printInfo(std::string& out, uint64_t overrideCount, bool useOverride) const {
  fmt::format_to(std::back_inserter(out), "affected rows: {}\n",
                 useOverride ? overrideCount : affected);
  if (info.empty()) return;
  std::string_view text = info;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  out += "info: ";
  out += text;
  out += '\n';
}

void ReplySet::printFooter(std::string& out, FooterSwitches switches, uint64_t overrideCount,
                           bool useOverride) const {
  if (switches.info) printInfo(out, overrideCount, useOverride);
  if (switches.track) trackers.print(out);
}

void ReplyObserver::printRemainingOK(std::string& out, FooterSwitches switches,
                                     size_t first) const {
  // Result sets, errors and truncated OK packets have okPacket unset and print nothing here.
  for (size_t i = first; i < sets.size(); ++i) {
    if (sets[i].okPacket) sets[i].printFooter(out, switches, 0, false);
  }
}

// For example, a 5-byte payload makes a 9-byte packet. If 2 bytes come first, the next chunk gives
// 2 to finish the header and 5 for the payload, and the rest of it is parsed in place.
void ReplyObserver::feed(std::string_view bytes) {
  // Finish the packet carried over from the last chunk, taking from this
  // chunk only the bytes that packet still lacks.
  if (!pending.empty()) {
    if (pending.size() < kHeaderSize) {
      size_t take = std::min(kHeaderSize - pending.size(), bytes.size());
      pending.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending.size() < kHeaderSize) return;
    }
    size_t total = kHeaderSize + payloadLength(pending);
    size_t take = std::min(total - pending.size(), bytes.size());
    pending.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending.size() < total) return;
    // The view points into pending, so the packet must be handled before pending is emptied below.
    frame(std::string_view(pending).substr(kHeaderSize));
    if (pending.capacity() > kKeepPendingCapacity) {
      std::string().swap(pending);
    } else {
      pending.clear();
    }
  }
  // Whole packets are parsed in place.
  while (bytes.size() >= kHeaderSize) {
    size_t length = payloadLength(bytes);
    if (bytes.size() - kHeaderSize < length) break;
    frame(bytes.substr(kHeaderSize, length));
    bytes.remove_prefix(kHeaderSize + length);
  }
  // Keeps an incomplete packet, even a partial header, because the caller's bytes are not held
  // after this call.
  pending.assign(bytes);
}

void ReplyObserver::frame(std::string_view payload) {
  if (payload.size() == kContinuedLength) {
    if (!continuation) continuation.emplace();
    continuation->append(payload);
    return;
  }
  // A shorter payload, possibly an empty one, ends the joined packet. This is why frame must also
  // be called for packets of length 0.
  if (continuation) {
    continuation->append(payload);
    std::string whole = std::move(*continuation);
    continuation.reset();
    packet(whole);
    return;
  }
  packet(payload);
}

void ReplyObserver::packet(std::string_view payload) {
  if (payload.empty()) return;
  uint8_t first = byteAt(payload, 0);

  if (header) {
    sets.emplace_back();
    // Must be cleared before readOk, which sets it again when the status flags announce another
    // reply.
    header = false;
    ReplySet& set = sets.back();
    if (first == 0x00) {
      readOk(set, payload.substr(1));
    } else if (first != 0xFF) {
      // The error of an ERR packet reaches the caller through the client;
      // anything else starts a result set with its column count.
      std::string_view c = payload;
      columnsLeft = number(c).value_or(0);
      set.hasColumns = columnsLeft > 0;
    }
    // Runs after readOk so that an OK packet's own trackers are stored. Result sets and errors do
    // not change previous and so repeat the last decoded ones.
    set.trackers = previous;
    return;
  }

  if (columnsLeft > 0) {
    columnPacket(payload);
    return;
  }

  // The size test tells an end marker from a row: a field starting with 0xFE has an 8-byte length,
  // so such a row takes at least 9 bytes.
  if (payload.size() < 9 && first == 0xFE) {
    // The first marker after the column definitions opens the rows, and the next one closes them.
    if (afterColumns) {
      afterColumns = false;
      inRows = true;
      return;
    }
    inRows = false;
    if (payload.size() >= 5) {
      // Here the warning count comes before the status; an OK packet has them the other way round.
      warningCount = le16(payload, 1);
      serverStatus = le16(payload, 3);
      hasStatus = true;
      header = (serverStatus & kStatusMoreResultsExist) != 0;
    }
    return;
  }

  // Copies the payload, since the view is valid just while feed handles this packet.
  if (TextRows && inRows && first != 0xFF) rawRows.emplace_back(payload);
}

void ReplyObserver::readOk(ReplySet& set, std::string_view rest) {
  if (std::optional<uint64_t> affected = number(rest)) set.affected = *affected;
  (void)number(rest);  // last insert id
  // Without the status and warning count, okPacket stays false and the earlier status is kept.
  if (rest.size() < 4) return;
  set.okPacket = true;
  serverStatus = le16(rest, 0);
  hasStatus = true;
  header = (serverStatus & kStatusMoreResultsExist) != 0;
  warningCount = le16(rest, 2);
  rest.remove_prefix(4);
  if (trackCap) {
    set.info = std::string(lengthString(rest).value_or(std::string_view()));
    // Cleared first, so an OK packet that reports no session change also drops the older trackers.
    previous = {};
    if (serverStatus & kStatusSessionStateChanged) {
      previous = decodeTrackers(lengthString(rest).value_or(std::string_view()));
    }
  } else {
    size_t start = rest.find_first_not_of(' ');
    set.info = start == std::string_view::npos ? std::string() : std::string(rest.substr(start));
  }
}

void ReplyObserver::columnPacket(std::string_view payload) {
  // Counts before any early return, so the state advances even when metadata is off or a
  // definition is malformed. With 2 columns, the second call sees 1 and expects the end marker
  // next.
  if (columnsLeft-- == 1) afterColumns = true;
  if (!metadata) return;
  ColumnDefinition col;
  std::string_view c = payload;
  for (std::string& name : col.names) {
    std::optional<std::string_view> s = lengthString(c);
    if (!s) return;
    name = *s;
  }
  // The fixed-length fields: their length byte, charset (2), length (4),
  // type (1), flags (2), decimals (1); the filler after them is not read.
  if (c.size() < 11) return;
  col.charset = le16(c, 1);
  col.length = static_cast<uint32_t>(littleEndian(c, 3, 4));
  col.columnType = byteAt(c, 7);
  col.flags = le16(c, 8);
  col.decimals = byteAt(c, 10);
  // Malformed definitions never get here, so columns can hold fewer entries than the server
  // announced.
  sets.back().columns.push_back(std::move(col));
}

// The size of destination sets how many fields the row must have. The row leaves the queue before
// it is decoded, so a failed row is not read again.
base::Status ReplyObserver::readTextRow(std::vector<std::optional<std::string>>& destination) {
  if (rawRows.empty()) return base::Error("missing MySQL text row");
  std::string row = std::move(rawRows.front());
  rawRows.pop_front();
  std::string_view c = row;
  for (std::optional<std::string>& value : destination) {
    // 0xFB marks NULL and has no data after it, unlike an empty string, which is a length byte of
    // 0.
    if (!c.empty() && byteAt(c, 0) == 0xFB) {
      value.reset();
      c.remove_prefix(1);
      continue;
    }
    std::optional<std::string_view> s = lengthString(c);
    if (!s) return base::Error("invalid MySQL text row");
    value.emplace(*s);
  }
  if (!c.empty()) return base::Error("unexpected fields in MySQL text row");
  return base::ok();
}

}  // namespace vantrel::casescript
