// Decoding and encoding of MySQL protocol field types.
//
// The protocol's integers are little-endian; length-encoded integers use a
// first byte below 0xFB for themselves, 0xFC/0xFD/0xFE for 2/3/8 following
// bytes; 0xFB in a text row means NULL. A `WireReader` walks one packet
// payload and reports truncation instead of reading past the end, because
// payloads come from the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::mysql {

// Capability flags used by the client.
inline constexpr uint32_t kClientLongPassword = 0x00000001;
inline constexpr uint32_t kClientLongFlag = 0x00000004;
inline constexpr uint32_t kClientConnectWithDb = 0x00000008;
inline constexpr uint32_t kClientLocalFiles = 0x00000080;
inline constexpr uint32_t kClientProtocol41 = 0x00000200;
inline constexpr uint32_t kClientSsl = 0x00000800;
inline constexpr uint32_t kClientTransactions = 0x00002000;
inline constexpr uint32_t kClientSecureConnection = 0x00008000;
inline constexpr uint32_t kClientMultiStatements = 0x00010000;
inline constexpr uint32_t kClientMultiResults = 0x00020000;
inline constexpr uint32_t kClientPsMultiResults = 0x00040000;
inline constexpr uint32_t kClientPluginAuth = 0x00080000;
inline constexpr uint32_t kClientConnectAttrs = 0x00100000;
inline constexpr uint32_t kClientPluginAuthLenencClientData = 0x00200000;
inline constexpr uint32_t kClientSessionTrack = 0x00800000;
inline constexpr uint32_t kClientDeprecateEof = 0x01000000;
// MariaDB reads CLIENT_LONG_PASSWORD as CLIENT_MYSQL: a peer without it is a
// MariaDB peer, which sends MariaDB's extended capabilities in a second word
// (in the greeting's and the response's reserved bytes).
inline constexpr uint32_t kClientMysql = kClientLongPassword;
// MARIADB_CLIENT_EXTENDED_METADATA, in the extended word: column definitions
// carry the data type name and format of a column.
inline constexpr uint32_t kMariadbClientExtendedMetadata = 0x00000008;

// Server status flags.
inline constexpr uint16_t kServerStatusInTrans = 0x0001;
inline constexpr uint16_t kServerStatusAutocommit = 0x0002;
inline constexpr uint16_t kServerMoreResultsExists = 0x0008;
inline constexpr uint16_t kServerStatusNoBackslashEscapes = 0x0200;
inline constexpr uint16_t kServerSessionStateChanged = 0x4000;

// Command bytes.
inline constexpr uint8_t kComQuit = 0x01;
inline constexpr uint8_t kComQuery = 0x03;
inline constexpr uint8_t kComPing = 0x0E;

// Largest payload of one physical packet; a payload of exactly this size is
// continued in the next packet.
inline constexpr size_t kMaxPhysicalPayload = 0xFFFFFF;

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ >= data_.size(); }
  // The unread rest of the payload.
  std::string_view rest() const { return data_.substr(pos_); }
  // The next byte without consuming it; nullopt at the end.
  std::optional<uint8_t> peek() const {
    if (empty()) return std::nullopt;
    return static_cast<uint8_t>(data_[pos_]);
  }

  // Each returns nullopt, without moving, when the payload is too short.
  std::optional<uint8_t> u8() {
    auto v = peek();
    if (v) ++pos_;
    return v;
  }
  std::optional<uint16_t> u16() { return fixed<uint16_t>(2); }
  std::optional<uint32_t> u24() { return fixed<uint32_t>(3); }
  std::optional<uint32_t> u32() { return fixed<uint32_t>(4); }
  std::optional<uint64_t> u64() { return fixed<uint64_t>(8); }
  // Length-encoded integer; 0xFB (NULL) and 0xFF are not integers: nullopt.
  std::optional<uint64_t> lenenc() {
    if (empty()) return std::nullopt;
    auto first = static_cast<uint8_t>(data_[pos_]);
    if (first < 0xFB) {
      ++pos_;
      return first;
    }
    size_t width = first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 0;
    if (width == 0 || remaining() < 1 + width) return std::nullopt;
    uint64_t v = littleEndian(pos_ + 1, width);
    pos_ += 1 + width;
    return v;
  }
  std::optional<std::string_view> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Moves past `n` bytes; false (without moving) when fewer remain.
  bool skip(size_t n) { return bytes(n).has_value(); }
  // A string ended by a zero byte (the zero is consumed, not returned).
  std::optional<std::string_view> nulString();
  // Length-encoded string.
  std::optional<std::string_view> lenencString() {
    size_t start = pos_;
    auto n = lenenc();
    if (!n) return std::nullopt;
    if (*n > remaining()) {
      pos_ = start;
      return std::nullopt;
    }
    return bytes(static_cast<size_t>(*n));
  }
  // Consumes everything left.
  std::string_view restAndSkip() {
    std::string_view out = rest();
    pos_ = data_.size();
    return out;
  }

 private:
  uint64_t littleEndian(size_t at, size_t width) const {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(data_[at + i]);
    return v;
  }
  template <typename T>
  std::optional<T> fixed(size_t width) {
    if (remaining() < width) return std::nullopt;
    auto v = static_cast<T>(littleEndian(pos_, width));
    pos_ += width;
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

void putU8(std::string& out, uint8_t v);
void putU16(std::string& out, uint16_t v);
void putU24(std::string& out, uint32_t v);
void putU32(std::string& out, uint32_t v);
void putLenenc(std::string& out, uint64_t v);
void putLenencString(std::string& out, std::string_view s);

}  // namespace vantrel::mysql
