// A small reference decoder of a text-protocol reply, for the fuzz targets
// that check the client's decoding against it. Written apart from the client
// on purpose (no WireReader, no RawChannel): it frames the bytes as received,
// follows the results in EOF-packet framing and decodes every field a case
// prints. It never fails; it stops at the first thing it cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::fuzz {

// One column definition as refDecode reads it: the six length-prefixed strings first, in the order
// of names, then the numeric fields.
struct RefColumn {
  std::string names[6];  // catalog, schema, table, org_table, name, org_name
  uint16_t charset = 0;
  uint32_t length = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint8_t decimals = 0;
};

// status and warnings are set for both kinds of result; affected, insertId, info and trackers only
// for an OK, columns and rows only for a result set. A set cut off before its closing EOF packet
// keeps status and warnings at 0.
struct RefResult {
  bool ok = false;  // an OK packet; otherwise a result set
  uint64_t affected = 0, insertId = 0;
  uint16_t status = 0, warnings = 0;
  std::string info;
  // Keyed by the tracker's type byte. Types 0 and 1 hold one entry per string in their data, other
  // types the undecoded data.
  std::map<uint8_t, std::vector<std::string>> trackers;
  std::vector<RefColumn> columns;
  // A NULL field is nullopt. A row can be shorter than columns when one of its fields could not be
  // read.
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// A cursor over bytes it does not own, so they must outlive it. at_ never passes the end, which
// keeps the subtraction s_.size() - at_ from wrapping.
class RefReader {
 public:
  explicit RefReader(std::string_view s) : s_(s) {}
  bool empty() const { return at_ >= s_.size(); }
  std::string_view rest() const { return s_.substr(at_); }
  // Little-endian, for widths up to 8: the bytes 02 01 read with width 2 give 0x0102, 258. Too few
  // bytes give nullopt and leave the cursor in place.
  std::optional<uint64_t> fixed(size_t width) {
    if (s_.size() - at_ < width) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(s_[at_ + i])) << (8 * i);
    at_ += width;
    return v;
  }
  // A first byte below 0xFB is the value itself; 0xFC, 0xFD and 0xFE announce 2, 3 or 8 bytes, so
  // FC 2C 01 gives 300. 0xFB and 0xFF give nullopt, and a failure does not move the cursor.
  std::optional<uint64_t> lenenc() {
    if (empty()) return std::nullopt;
    auto first = static_cast<uint8_t>(s_[at_]);
    if (first < 0xFB) {
      ++at_;
      return first;
    }
    size_t width = first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 0;
    if (width == 0 || s_.size() - at_ < 1 + width) return std::nullopt;
    ++at_;
    return fixed(width);
  }
  std::optional<std::string> str() {
    size_t start = at_;
    std::optional<uint64_t> n = lenenc();
    // Compared at 64 bits before the cast to size_t, so a huge length cannot be truncated into a
    // plausible one. Stepping back to start lets the caller read the same bytes another way.
    if (!n || *n > s_.size() - at_) {
      at_ = start;
      return std::nullopt;
    }
    std::string out(s_.substr(at_, static_cast<size_t>(*n)));
    at_ += static_cast<size_t>(*n);
    return out;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

// Splits raw stream bytes into logical packet payloads (continuations
// joined); an incomplete tail is dropped.
inline std::vector<std::string> refPackets(std::string_view bytes) {
  std::vector<std::string> out;
  std::string joined;
  bool continuing = false;
  while (bytes.size() >= 4) {
    // Three little-endian length bytes; the header's fourth byte is skipped unchecked.
    size_t len = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                 static_cast<uint8_t>(bytes[2]) << 16;
    if (bytes.size() - 4 < len) break;
    joined.append(bytes.substr(4, len));
    bytes.remove_prefix(4 + len);
    // A chunk of the maximum length says that another follows, even an empty one: a payload of
    // exactly 0xFFFFFF bytes is complete only after a chunk of length 0.
    continuing = len == 0xFFFFFF;
    if (!continuing) {
      out.push_back(std::move(joined));
      joined.clear();
    }
  }
  return out;
}

inline std::map<uint8_t, std::vector<std::string>> refTrackers(std::string_view block) {
  std::map<uint8_t, std::vector<std::string>> t;
  RefReader r(block);
  while (!r.empty()) {
    std::optional<uint64_t> type = r.fixed(1);
    std::optional<std::string> data = r.str();
    if (!type || !data) break;
    if (*type <= 1) {  // system variables, schema: a run of strings
      // Every successful str() consumes at least its length byte, so this ends; a malformed tail
      // is dropped and the strings before it stay.
      RefReader run(*data);
      while (std::optional<std::string> s = run.str()) t[static_cast<uint8_t>(*type)].push_back(*s);
    } else {
      t[static_cast<uint8_t>(*type)].push_back(*data);
    }
  }
  return t;
}

// Decodes an OK payload; nullopt when it is too short for its fixed fields.
inline std::optional<RefResult> refOk(std::string_view payload, bool sessionTrack) {
  // The payload must not be empty, which refDecode checks before calling.
  RefReader r(payload.substr(1));
  RefResult ok;
  ok.ok = true;
  // Declarators are initialised left to right, so these reads follow the packet's order.
  std::optional<uint64_t> affected = r.lenenc(), insertId = r.lenenc();
  std::optional<uint64_t> status = r.fixed(2), warnings = r.fixed(2);
  if (!affected || !insertId || !status || !warnings) return std::nullopt;
  ok.affected = *affected;
  ok.insertId = *insertId;
  ok.status = static_cast<uint16_t>(*status);
  ok.warnings = static_cast<uint16_t>(*warnings);
  if (!sessionTrack) {
    std::string_view info = r.rest();
    while (!info.empty() && info.front() == ' ') info.remove_prefix(1);
    ok.info = info;
    return ok;
  }
  // With session tracking the info text carries a length instead of running to the end of the
  // packet. If that length overruns the packet, only the length is skipped and info stays empty.
  std::optional<std::string> info = r.str();
  if (!info) {
    (void)r.lenenc();
  } else {
    ok.info = *info;
  }
  if (ok.status & 0x4000) ok.trackers = refTrackers(r.str().value_or(""));
  return ok;
}

// Every result of the reply held in `bytes`, in order, as far as it goes.
inline std::vector<RefResult> refDecode(std::string_view bytes, bool sessionTrack) {
  std::vector<RefResult> results;
  std::vector<std::string> packets = refPackets(bytes);
  size_t i = 0;
  // The size limit tells an EOF from a row that starts with 0xFE as a length prefix, since that
  // prefix alone takes 9 bytes.
  auto isEof = [](const std::string& p) {
    return !p.empty() && static_cast<uint8_t>(p[0]) == 0xFE && p.size() < 9;
  };
  while (i < packets.size()) {
    const std::string& head = packets[i++];
    if (head.empty()) return results;
    auto first = static_cast<uint8_t>(head[0]);
    if (first == 0xFB) continue;  // a LOCAL INFILE request: the result follows
    if (first == 0xFF) return results;
    if (first == 0x00) {
      std::optional<RefResult> ok = refOk(head, sessionTrack);
      if (!ok) return results;
      results.push_back(*ok);
      if (!(ok->status & 0x0008)) return results;
      continue;
    }
    RefReader count(head);
    std::optional<uint64_t> n = count.lenenc();
    if (!n || *n == 0) return results;
    RefResult set;
    // A huge count is harmless: the loop returns once the packets run out. A set whose column
    // definitions are incomplete is dropped entirely.
    for (uint64_t c = 0; c < *n; ++c) {
      if (i >= packets.size()) return results;
      RefReader d(packets[i++]);
      RefColumn col;
      for (std::string& name : col.names) {
        std::optional<std::string> s = d.str();
        if (!s) return results;
        name = *s;
      }
      std::optional<uint64_t> fixedLen = d.lenenc(), charset = d.fixed(2), length = d.fixed(4),
                              type = d.fixed(1), flags = d.fixed(2), decimals = d.fixed(1);
      if (!fixedLen || !charset || !length || !type || !flags || !decimals) return results;
      col.charset = static_cast<uint16_t>(*charset);
      col.length = static_cast<uint32_t>(*length);
      col.type = static_cast<uint8_t>(*type);
      col.flags = static_cast<uint16_t>(*flags);
      col.decimals = static_cast<uint8_t>(*decimals);
      set.columns.push_back(std::move(col));
    }
    if (i >= packets.size() || !isEof(packets[i++])) return results;
    while (true) {
      // Once its rows have begun, a set is kept with what it has, whether the bytes end here or a
      // 0xFF packet cuts it short.
      if (i >= packets.size()) {
        results.push_back(std::move(set));
        return results;
      }
      const std::string& p = packets[i++];
      if (isEof(p)) {
        RefReader e(std::string_view(p).substr(1));
        // An EOF packet has warnings before status, the reverse of an OK packet.
        set.warnings = static_cast<uint16_t>(e.fixed(2).value_or(0));
        set.status = static_cast<uint16_t>(e.fixed(2).value_or(0));
        break;
      }
      if (!p.empty() && static_cast<uint8_t>(p[0]) == 0xFF) {
        results.push_back(std::move(set));
        return results;
      }
      RefReader r(p);
      std::vector<std::optional<std::string>> row;
      for (size_t c = 0; c < set.columns.size(); ++c) {
        // NULL has to be recognised before str(), which refuses 0xFB.
        if (!r.empty() && static_cast<uint8_t>(r.rest()[0]) == 0xFB) {
          (void)r.fixed(1);
          row.emplace_back(std::nullopt);
        } else {
          std::optional<std::string> v = r.str();
          if (!v) break;
          row.emplace_back(std::move(v));
        }
      }
      set.rows.push_back(std::move(row));
    }
    // Read before set is moved from.
    const bool more = (set.status & 0x0008) != 0;
    results.push_back(std::move(set));
    if (!more) return results;
  }
  return results;
}

}  // namespace vantrel::fuzz
