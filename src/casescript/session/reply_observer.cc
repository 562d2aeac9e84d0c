#include "casescript/session/reply_observer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "mysql/wire.h"

namespace vantrel::casescript {
namespace {

using mysql::WireReader;

constexpr size_t kHeaderSize = 4;
// Above this, a drained `pending` gives its memory back instead of keeping a
// huge buffer for the rest of the statement.
constexpr size_t kKeepPendingCapacity = 1 << 20;
// Consumed rows are cut from the front of the row buffer only once they are
// this large (and most of it), so compaction stays rare.
constexpr size_t kCompactRowBytes = 64 * 1024;
// The first row buffer holds about one socket read of rows.
constexpr size_t kMinRowBuffer = 16 * 1024;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The 3-byte little-endian payload length of a 4-byte packet header. Read as
// one 4-byte load where the machine is little-endian: walking a run of rows
// is a chain of such loads, so each one's latency counts.
size_t payloadLength(const char* header) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t word;
    std::memcpy(&word, header, sizeof word);
    return word & 0xFFFFFF;
  } else {
    return static_cast<size_t>(static_cast<uint8_t>(header[0])) |
           static_cast<size_t>(static_cast<uint8_t>(header[1])) << 8 |
           static_cast<size_t>(static_cast<uint8_t>(header[2])) << 16;
  }
}

// A payload shorter than 9 bytes that starts with 0xFE: an EOF packet (a row
// starting with 0xFE would hold an 8-byte length and so be longer).
bool isEof(std::string_view payload) { return payload.size() < 9 && byteAt(payload, 0) == 0xFE; }

constexpr std::array<std::string_view, 6> kTrackerNames = {
    "SYSTEM_VARIABLES", "SCHEMA", "STATE_CHANGE", "GTIDS", "TRANSACTION_CHARACTERISTICS",
    "TRANSACTION_STATE"};

// The first byte of a LOCAL INFILE request, where a result would begin.
constexpr uint8_t kLocalInfileRequest = 0xFB;

constexpr int kNumFlag = 0x8000;

// Decodes one text row into `destination`, one value per entry: 0xFB is
// NULL, anything else a length-encoded string handed to `assign`.
template <typename Value, typename Assign>
base::Status decodeRow(std::string_view row, std::vector<std::optional<Value>>& destination,
                       Assign assign) {
  WireReader r(row);
  for (std::optional<Value>& value : destination) {
    if (r.peek() == 0xFB) {
      value.reset();
      r.skip(1);
      continue;
    }
    std::optional<std::string_view> s = r.lenencString();
    if (!s) return base::Error("invalid MySQL text row");
    assign(value, *s);
  }
  if (!r.empty()) return base::Error("unexpected fields in MySQL text row");
  return base::ok();
}

}  // namespace

TrackerValues decodeTrackers(std::string_view bytes) {
  TrackerValues t;
  WireReader r(bytes);
  while (std::optional<uint8_t> type = r.u8()) {
    std::optional<std::string_view> data = r.lenencString();
    if (!data) break;
    if (*type == kTrackSystemVariables || *type == kTrackSchema) {
      // A run of length-encoded strings: name, value, name, value... for
      // system variables; the schema name for the schema tracker.
      WireReader run(*data);
      while (std::optional<std::string_view> s = run.lenencString()) {
        t.append(*type, std::string(*s));
      }
    } else {
      t.append(*type, std::string(*data));
    }
  }
  return t;
}

void RawRows::clear() {
  used_ = 0;
  ends_.clear();
  head_ = 0;
}

void RawRows::grow(size_t more) {
  size_t capacity = std::max({capacity_ * 2, used_ + more, kMinRowBuffer});
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_ != 0) std::memcpy(bigger.get(), data_.get(), used_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

void RawRows::compact() {
  if (empty()) {
    clear();
    return;
  }
  size_t consumed = startOf(head_);
  if (consumed < kCompactRowBytes || consumed < used_ / 2) return;
  std::memmove(data_.get(), data_.get() + consumed, used_ - consumed);
  used_ -= consumed;
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(head_));
  for (size_t& end : ends_) end -= consumed;
  head_ = 0;
}

bool RawRows::operator==(const RawRows& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    size_t a = startOf(head_ + i), b = o.startOf(o.head_ + i);
    std::string_view mine(data_.get() + a, ends_[head_ + i] - a);
    std::string_view theirs(o.data_.get() + b, o.ends_[o.head_ + i] - b);
    if (mine != theirs) return false;
  }
  return true;
}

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
  if (map_ == o.map_) return true;
  if (empty() || o.empty()) return empty() && o.empty();
  return *map_ == *o.map_;
}

void TrackerValues::print(std::string& out) const {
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
    int flags = c.flags;
    if (numericType(c.columnType)) flags |= kNumFlag;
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
  for (size_t i = first; i < sets.size(); ++i) {
    if (sets[i].okPacket) sets[i].printFooter(out, switches, 0, false);
  }
}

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
    size_t total = kHeaderSize + payloadLength(pending.data());
    size_t take = std::min(total - pending.size(), bytes.size());
    pending.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending.size() < total) return;
    frame(std::string_view(pending).substr(kHeaderSize));
    if (pending.capacity() > kKeepPendingCapacity) {
      std::string().swap(pending);
    } else {
      pending.clear();
    }
  }
  // Whole packets are parsed in place. The rows of a large result are the
  // bulk of the bytes, so they get loops of their own: rows that are not
  // captured are stepped over by their headers alone, captured rows are
  // copied straight into the row buffer. Any packet that may change the
  // state (an EOF packet, an ERR packet, the part of a split packet) goes
  // through `frame` and the loop starts over in the new state.
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (end - at >= static_cast<std::ptrdiff_t>(kHeaderSize)) {
    if (passingOver()) {
      at = skipRows(at, end);
    } else if (capturing()) {
      at = captureRows(at, end);
    }
    if (end - at < static_cast<std::ptrdiff_t>(kHeaderSize)) break;
    size_t length = payloadLength(at);
    if (static_cast<size_t>(end - at) - kHeaderSize < length) break;
    frame(std::string_view(at + kHeaderSize, length));
    at += kHeaderSize + length;
  }
  pending.assign(at, static_cast<size_t>(end - at));
}

const char* ReplyObserver::skipRows(const char* at, const char* end) {
  while (end - at >= static_cast<std::ptrdiff_t>(kHeaderSize)) {
    size_t length = payloadLength(at);
    if (static_cast<size_t>(end - at) - kHeaderSize < length) return at;
    bool mayMatter =
        (length < 9 && (length == 0 || static_cast<uint8_t>(at[kHeaderSize]) == 0xFE)) ||
        length == mysql::kMaxPhysicalPayload;
    if (mayMatter) return at;
    at += kHeaderSize + length;
  }
  return at;
}

const char* ReplyObserver::captureRows(const char* at, const char* end) {
  while (end - at >= static_cast<std::ptrdiff_t>(kHeaderSize)) {
    size_t length = payloadLength(at);
    if (static_cast<size_t>(end - at) - kHeaderSize < length) return at;
    if (length == 0 || length == mysql::kMaxPhysicalPayload) return at;
    std::string_view payload(at + kHeaderSize, length);
    if (isEof(payload) || byteAt(payload, 0) == 0xFF) return at;
    rawRows.push_back(payload);
    at += kHeaderSize + length;
  }
  return at;
}

void ReplyObserver::frame(std::string_view payload) {
  if (payload.size() == mysql::kMaxPhysicalPayload) {
    if (!continuation) continuation.emplace();
    continuation->append(payload);
    return;
  }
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
  if (header) {
    startResult(payload);
  } else if (columnsLeft > 0) {
    columnPacket(payload);
  } else if (isEof(payload)) {
    eofPacket(payload);
  } else if (textRows && inRows && byteAt(payload, 0) != 0xFF) {
    rawRows.push_back(payload);
  }
  // Anything else (rows that are not captured, ERR packets among rows,
  // packets after the reply) is passed over.
}

void ReplyObserver::startResult(std::string_view payload) {
  // A LOCAL INFILE request is no result: the client answers it with the
  // file, and the server's OK or ERR packet that follows is the result.
  if (byteAt(payload, 0) == kLocalInfileRequest) return;
  sets.emplace_back();
  header = false;
  ReplySet& set = sets.back();
  uint8_t first = byteAt(payload, 0);
  if (first == 0x00) {
    readOk(set, payload.substr(1));
  } else if (first != 0xFF) {
    // The error of an ERR packet reaches the caller through the client;
    // anything else starts a result set with its column count.
    columnsLeft = WireReader(payload).lenenc().value_or(0);
    set.hasColumns = columnsLeft > 0;
  }
  set.trackers = previous;
}

void ReplyObserver::eofPacket(std::string_view payload) {
  if (afterColumns) {
    afterColumns = false;
    inRows = true;
    return;
  }
  inRows = false;
  WireReader r(payload.substr(1));
  std::optional<uint16_t> warnings = r.u16();
  std::optional<uint16_t> status = r.u16();
  if (!warnings || !status) return;
  warningCount = *warnings;
  serverStatus = *status;
  hasStatus = true;
  header = (serverStatus & mysql::kServerMoreResultsExists) != 0;
}

void ReplyObserver::readOk(ReplySet& set, std::string_view rest) {
  WireReader r(rest);
  if (std::optional<uint64_t> affected = r.lenenc()) set.affected = *affected;
  (void)r.lenenc();  // last insert id
  std::optional<uint16_t> status = r.u16();
  std::optional<uint16_t> warnings = r.u16();
  if (!status || !warnings) return;
  set.okPacket = true;
  serverStatus = *status;
  hasStatus = true;
  header = (serverStatus & mysql::kServerMoreResultsExists) != 0;
  warningCount = *warnings;
  if (!trackCap) {
    std::string_view info = r.rest();
    size_t start = info.find_first_not_of(' ');
    set.info = start == std::string_view::npos ? std::string() : std::string(info.substr(start));
    return;
  }
  std::optional<std::string_view> info = r.lenencString();
  // An info text longer than the packet leaves the reader after its length,
  // where the tracker data would start.
  if (!info) (void)r.lenenc();
  set.info = std::string(info.value_or(std::string_view()));
  previous = {};
  if (serverStatus & mysql::kServerSessionStateChanged) {
    previous = decodeTrackers(r.lenencString().value_or(std::string_view()));
  }
}

void ReplyObserver::columnPacket(std::string_view payload) {
  if (columnsLeft-- == 1) afterColumns = true;
  if (!metadata) return;
  ColumnDefinition col;
  WireReader r(payload);
  for (std::string& name : col.names) {
    std::optional<std::string_view> s = r.lenencString();
    if (!s) return;
    name = *s;
  }
  // The fixed-length fields: their length byte, charset (2), length (4),
  // type (1), flags (2), decimals (1); the filler after them is not read.
  if (!r.skip(1)) return;
  std::optional<uint16_t> charset = r.u16();
  std::optional<uint32_t> length = r.u32();
  std::optional<uint8_t> type = r.u8();
  std::optional<uint16_t> flags = r.u16();
  std::optional<uint8_t> decimals = r.u8();
  if (!charset || !length || !type || !flags || !decimals) return;
  col.charset = *charset;
  col.length = *length;
  col.columnType = *type;
  col.flags = *flags;
  col.decimals = *decimals;
  sets.back().columns.push_back(std::move(col));
}

base::Status ReplyObserver::readTextRow(std::vector<std::optional<std::string>>& destination) {
  if (rawRows.empty()) return base::Error("missing MySQL text row");
  std::string_view row = rawRows.front();
  rawRows.pop_front();
  return decodeRow(row, destination, [](std::optional<std::string>& value, std::string_view s) {
    if (value) {
      // Keeps the string's memory; cheaper than assign, which must allow
      // for the source overlapping the string.
      value->clear();
      value->append(s.data(), s.size());
    } else {
      value.emplace(s);
    }
  });
}

base::Status ReplyObserver::readTextRow(std::vector<std::optional<std::string_view>>& destination) {
  if (rawRows.empty()) return base::Error("missing MySQL text row");
  std::string_view row = rawRows.front();
  rawRows.pop_front();
  return decodeRow(row, destination,
                   [](std::optional<std::string_view>& value, std::string_view s) { value = s; });
}

}  // namespace vantrel::casescript
