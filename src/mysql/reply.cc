#include "mysql/reply.h"

#include "mysql/wire.h"

namespace vantrel::mysql {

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

std::optional<OkPacket> decodeOk(std::string_view payload, bool sessionTrack) {
  WireReader r(payload.substr(1));
  std::optional<uint64_t> affected = r.lenenc();
  std::optional<uint64_t> insertId = r.lenenc();
  std::optional<uint16_t> status = r.u16();
  std::optional<uint16_t> warnings = r.u16();
  if (!affected || !insertId || !status || !warnings) return std::nullopt;
  OkPacket ok;
  ok.affectedRows = *affected;
  ok.insertId = *insertId;
  ok.status = *status;
  ok.warnings = *warnings;
  if (!sessionTrack) {
    std::string_view info = r.rest();
    size_t start = info.find_first_not_of(' ');
    if (start != std::string_view::npos) ok.info = info.substr(start);
    return ok;
  }
  std::optional<std::string_view> info = r.lenencString();
  // An info text longer than the packet leaves the reader after its length,
  // where the tracker data would start.
  if (!info) (void)r.lenenc();
  if (info) ok.info = *info;
  if (ok.status & kServerSessionStateChanged)
    ok.trackers = decodeTrackers(r.lenencString().value_or(std::string_view()));
  return ok;
}

std::optional<bool> ReplyRecord::noBackslashEscapes() const {
  if (!lastStatus) return std::nullopt;
  return (*lastStatus & kServerStatusNoBackslashEscapes) != 0;
}

}  // namespace vantrel::mysql
